// A log-file viewer opens whatever file the operator picks: any bytes are
// refused or listed, cleared, searched and laid out for printing, and the
// file is never changed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "eventfind.h"
#include "eventmodel.h"
#include "testing/fuzzcheck.h"

namespace {
// Reads in binary mode, so the comparison at the end of the run sees each byte as it stands on
// disk.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made on the first input only; later inputs in the same process overwrite this one file.
    // mkstemp leaves a descriptor open, and only the name is needed here.
    static const std::string path = [] {
        char tmpl[] = "/tmp/tvlogfuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        CHECK(fd >= 0);
        close(fd);
        return std::string(tmpl);
    }();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        // The block closes the stream, so the bytes are in the file before the model opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    {
        shell::CEventListModel model;
        if (model.OpenLogFile(path)) {
            model.ReloadFromCache();
            CHECK(model.GetCount() <= model.GetCachedCount());
            shell::PrintLayout layout;
            layout.charWidth = 7;
            layout.lineHeight = 11;
            layout.pageWidth = 595;
            layout.pageHeight = 842;
            layout.headingLines = 4;
            // An empty list still has one page, so page 1 is laid out for any file that opens; the
            // cap of 3 bounds the work on long lists.
            for (int p = 1; p <= layout.PageCount(model.GetCount()) && p <= 3; ++p)
                shell::LayoutPage(model, layout, p);
            int row = -1;
            shell::FindInModel(model, "A", 0, 0, true, false, &row);
            model.SortByKind(3);
            model.Refill(true);
            CHECK(model.GetCount() == 0);
            // 0x200 is 32 << 4: only rows of class 4 pass this reload.
            model.m_nClassMask = 0x200;
            model.ReloadFromCache();
            model.CloseCache();
        }
    }
    CHECK(ReadAll(path) == bytes);
    return 0;
}
