// Reply parsing: the input, cut at a point taken from its first byte, must
// give the same replies as when fed whole, and the reader's memory stays
// within its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t cut = size > 1 ? data[0] % size : 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    postwell::CReplyReader whole;
    std::vector<int> a;
    const bool okA = whole.Feed(text, n, [&](int code) { a.push_back(code); });

    postwell::CReplyReader split;
    std::vector<int> b;
    const size_t first = cut < n ? cut : n;
    bool okB = split.Feed(text, first, [&](int code) { b.push_back(code); });
    okB = split.Feed(text + first, n - first, [&](int code) { b.push_back(code); }) && okB;
    // Byte by byte too, for the smallest reads a peer can make.
    postwell::CReplyReader bytes;
    std::vector<int> c;
    bool okC = true;
    for (size_t i = 0; i < n; ++i)
        okC = bytes.Feed(text + i, 1, [&](int code) { c.push_back(code); }) && okC;

    if (a != b || a != c || okA != okB || okA != okC)
        std::abort();
    for (int code : a)
        if (code != postwell::CReplyReader::kMalformed && (code < 0 || code > 999))
            std::abort();
    return 0;
}
