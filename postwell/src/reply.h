#pragma once
// SMTP replies out of a byte stream: lines end in CR LF (a bare LF is taken
// too), a reply runs up to its line whose code is not followed by "-". How
// the stream was cut into reads does not matter. A line that does not start
// with three digits followed by "-", " " or its end, or a continuation with
// another code, makes the reply malformed (kMalformed). A line of more than
// kMaxLine bytes or a reply of more than kMaxReply bytes overflows: the
// reader stops there for good, as the peer cannot be trusted any further.
#include <cstddef>
#include <string>

namespace postwell {

class CReplyReader {
public:
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxReply = 65536;
    static constexpr int kMalformed = -1;

    // Takes bytes; onReply(code) for each reply they complete (kMalformed
    // for a malformed one). False once the reader has overflowed.
    template <class F> bool Feed(const char* data, size_t length, F&& onReply) {
        for (size_t i = 0; i < length && !m_bOverflow; ++i) {
            const char c = data[i];
            if (c == '\n') {
                int code;
                if (EndLine(&code))
                    onReply(code);
                continue;
            }
            if (++m_nReplyBytes > kMaxReply || m_line.size() >= kMaxLine) {
                m_bOverflow = true;
                break;
            }
            m_line += c;
        }
        return !m_bOverflow;
    }
    bool Overflowed() const { return m_bOverflow; }
    // Forgets a reply in progress (a new connection).
    void Reset();

private:
    // A line is complete; true with *code when it ends a reply.
    bool EndLine(int* code);

    std::string m_line; // the line so far, without its end
    size_t m_nReplyBytes = 0;
    int m_nCode = 0; // the code of the reply's first line; 0 before it
    bool m_bMalformed = false;
    bool m_bOverflow = false;
};

} // namespace postwell
