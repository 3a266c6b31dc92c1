// A viewer's settings record comes from the workspace options file, which
// anyone may hand over: any bytes load without reading past them, and what
// loaded stores and loads again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "eventviewdata.h"
#include "testing/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    shell::CEventListModel model;
    shell::EventViewPageData page;
    shell::CEventAlarm alarm;
    shell::LoadViewSettingsBytes(data, size, model, page, alarm);
    CHECK(page.m_nCacheKb >= 1 && page.m_nCacheKb <= shell::CEventListModel::kMaxCacheKb);
    CHECK(alarm.m_nMinDelay >= 0);
    model.LayoutColumns(640);
    model.Passes(4, 1700000000);
    const auto bytes = shell::ViewSettingsBytes(model, page, alarm);
    shell::CEventListModel m2;
    shell::EventViewPageData p2;
    shell::CEventAlarm a2;
    CHECK(shell::LoadViewSettingsBytes(bytes.data(), bytes.size(), m2, p2, a2));
    CHECK(shell::ViewSettingsBytes(m2, p2, a2) == bytes);
    return 0;
}
