// Period and urgent templates from arbitrary bytes, with counted events and
// urgent entries: the first byte picks the maker, flags and class mask.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/event.h"
#include "reports/reportmaker.h"
#include "reports/urgentmaker.h"

// Runs one of two report makers over the input from its third byte on as template text, after
// feeding it fixed entries or events; the results are not compared, so only a crash or a sanitizer
// report counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t mask = data[1];
    std::string tmpl(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string subject, text;
    if (pick & 1) {
        reports::CUrgentEventReportMaker m;
        m.Start(1000, 0);
        m.AddEntry("#Source#<b>", "Critical", "#Time#");
        m.AddEntry("src", "#Event#", "t");
        m.WriteReportText(tmpl, pick & 2, subject, text);
    } else {
        reports::CEventReportMaker m;
        m.SetPeriods((pick >> 1) & 1, 1000000, 60);
        static const plat::DWORD codes[] = {32, 64, 128, 256, 512, 300};
        // Times run from 998000 to 1018000 in steps of 4000, so the first event lies 2000 before
        // the start given to SetPeriods.
        for (plat::DWORD i = 0; i < 6; ++i) {
            CProperty* e = nullptr;
            if (BuildEvent(e, codes[i], 1000000 + i * 4000 - 2000, 0, "m", "s")) {
                m.AddEvent(e);
                delete e;
            }
        }
        // Two bits give a report index of 0 to 3.
        m.ProcessTemplateText(tmpl, pick & 4, (pick >> 3) & 3, subject, text, mask, (pick >> 5) & 1,
                              (pick >> 6) & 1);
    }
    return 0;
}
