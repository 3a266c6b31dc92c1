/*
 * Text helpers for filling report templates: trimming, marker replacement, cutting out a marked
 * section, HTML escaping and a file read with a size limit. They work byte by byte on the caller's
 * strings and keep nothing between calls. Where a search or a read fails, the return value says so
 * and the output string is left as it was.
 */
#include "reports/reporttext.h"

#include <cstdio>
#include <cstring>

namespace reports {

namespace {
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
} // namespace

void TrimLeftText(std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    text.erase(0, i);
}

void TrimRightText(std::string& text) {
    size_t n = text.size();
    while (n > 0 && IsSpace(text[n - 1]))
        --n;
    text.resize(n);
}

void TrimText(std::string& text) {
    TrimRightText(text);
    TrimLeftText(text);
}

int ReplaceFirst(std::string& text, const std::string& find, const std::string& replacement) {
    size_t p = text.find(find);
    if (find.empty() || p == std::string::npos)
        return 0;
    text.replace(p, find.size(), replacement);
    return 1;
}

// Searching resumes behind each match in the source, so inserted text is not searched again:
// replacing "a" by "aa" in "aba" gives "aabaa". An empty search text is refused because it would
// match without moving forward.
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement) {
    if (find.empty())
        return;
    size_t p = text.find(find);
    if (p == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (p != std::string::npos) {
        out.append(text, from, p - from);
        out += replacement;
        from = p + find.size();
        p = text.find(find, from);
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

// Both markers are searched from the start of the text, so "]a[b]" with "[" and "]" fails, while
// "[x]" has b = 0 and e = 2 and gives "x".
bool TextBetween(const std::string& text, const std::string& open, const std::string& close,
                 std::string& between) {
    size_t b = text.find(open);
    size_t e = text.find(close);
    // Both must be there, in that order, and not overlapping.
    if (b == std::string::npos || e == std::string::npos || b + open.size() > e)
        return false;
    between.assign(text, b + open.size(), e - b - open.size());
    return true;
}

std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

int ReadTemplate(const std::string& path, size_t maxBytes, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    std::string data;
    char buf[16384];
    bool bad = false;
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, n);
        // A file of exactly maxBytes passes. Checking after each block keeps the excess in memory
        // to one buffer at most.
        if (data.size() > maxBytes) {
            bad = true;
            break;
        }
        // A short read means end of file or an error, and ferror tells which.
        if (n < sizeof buf) {
            bad = std::ferror(f) != 0;
            break;
        }
    }
    std::fclose(f);
    // An empty file counts as a failure, like one that cannot be opened.
    if (bad || data.empty())
        return 0;
    text.swap(data);
    return 1;
}

} // namespace reports
