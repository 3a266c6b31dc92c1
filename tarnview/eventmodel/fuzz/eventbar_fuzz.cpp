// Record 44 comes from a workspace options file that anything running as
// the user may edit: it must decode without reading past its bytes or
// allocating what they cannot hold, load into a bar whatever its links say,
// and a complete record must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <set>

#include "eventbarrecord.h"
#include "eventmodel.h"
#include "testing/fuzzcheck.h"

namespace {

// A bar with AddViewer's refusals and nothing on screen.
class Bar : public shell::IEventBarLoader {
public:
    int AddViewer(const std::string&, int connected, plat::WORD sourceId, plat::WORD id) override {
        if (ids.count(id) != 0 || (!connected && ids.count(sourceId) == 0))
            return 0;
        ids.insert(id);
        return 1;
    }
    void ApplyViewerSettings(plat::WORD id, const shell::CViewerSettings& s) override {
        CHECK(ids.count(id) != 0);
        shell::CEventListModel model;
        s.ApplyTo(model);
        CHECK(model.GetCacheMaxKb() >= 1 && model.GetCacheMaxKb() <= 4194303);
        for (const auto& c : model.m_columns)
            CHECK(c.width >= 0);
    }
    int GetTabCount() override { return static_cast<int>(ids.size()); }
    void ActivateTab(int tab) override { CHECK(tab >= 0 && tab < GetTabCount()); }
    void ShowBar(bool) override {}
    std::set<plat::WORD> ids;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    shell::CEventBarRecord record;
    const bool ok = shell::DecodeEventBarRecord(data, size, record);
    CHECK(ok == record.complete);
    CHECK(record.entries.size() * shell::kEventBarEntryMinBytes <= size);
    if (ok && !record.entries.empty()) {
        const auto again = shell::EncodeEventBarRecord(record);
        // Texts in the wide form, or with longer length prefixes than
        // needed, come back in the short narrow form: compare what they say.
        shell::CEventBarRecord twice;
        CHECK(shell::DecodeEventBarRecord(again.data(), again.size(), twice));
        CHECK(twice.entries.size() == record.entries.size());
        CHECK(shell::EncodeEventBarRecord(twice) == again);
    }
    Bar bar;
    shell::LoadEventBarRecord(record, bar);
    return 0;
}
