// "FindDlg" is read from the settings file: any bytes give a history of at
// most 21 non-empty names, and the value stores and loads to itself.
#include <cstddef>
#include <cstdint>

#include "eventfind.h"
#include "testing/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    shell::CFindState state;
    state.FromBytes(data, size);
    CHECK(state.m_history.size() <= shell::CFindState::kHistoryMax);
    for (const std::string& name : state.m_history)
        CHECK(!name.empty());
    const auto bytes = state.ToBytes();
    shell::CFindState again;
    again.FromBytes(bytes.data(), bytes.size());
    CHECK(again.ToBytes() == bytes);
    CHECK(again.m_history == state.m_history);
    return 0;
}
