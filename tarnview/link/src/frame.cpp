/*
 * Turns property trees into wire frames and turns a byte stream back into trees. An encrypted
 * session wraps each encoding in a head of magic and length followed by the cipher block, while a
 * plain session sends the encoding as it is. On the receiving side bytes enter by Feed, Append or
 * the room that Space hands out, and Next takes one message per call until it reports that more is
 * needed. The unread bytes lie between m_start and m_end, either in the reader's own buffer or in
 * memory borrowed from the caller. Any error from Next empties the reader.
 */
#include "link/frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/session.h"
#include "treeval/property.h"

using plat::DWORD;

namespace {

constexpr size_t kGrowStep = 4096;
// A read straight into the reader asks for at least this much; a buffer
// grown past kKeptBytes is let go once it holds nothing.
constexpr size_t kReadSpace = 64u << 10;
constexpr size_t kKeptBytes = 4u << 20;

// Builds the word byte by byte, lowest first, so neither the host's byte order nor the alignment
// of p matters: 10 01 00 00 in hex reads as 0x110.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

bool FrameEncoding(CEngineSession& session, const uint8_t* encoding, size_t length,
                   std::vector<uint8_t>& out) {
    // Cleared first, so a failed call leaves no bytes of an earlier frame behind.
    out.clear();
    // A plain encoding already opens with its own magic and length, which Next reads, so it needs
    // no head here.
    if (!session.IsEncrypted()) {
        out.assign(encoding, encoding + length);
        return true;
    }
    unsigned char* block = nullptr;
    DWORD n = 0;
    // The length is checked before the cast to DWORD, which would otherwise cut it short without
    // notice.
    if (length > 0xFFFFFFFFu || session.GetSessionKey() == nullptr ||
        session.Crypt().Encrypt(encoding, static_cast<DWORD>(length), session.GetSessionKey(),
                                session.GetSessionKeyLength(), block, n) != 1)
        return false;
    // The second word counts the cipher block alone, not the 8 bytes of the head: a block of 24
    // bytes makes a frame of 32.
    out.resize(8 + static_cast<size_t>(n));
    WriteU32(out.data(), kEngineFrameMagic);
    WriteU32(out.data() + 4, n);
    memcpy(out.data() + 8, block, n);
    session.Crypt().FreeBuffer(block);
    return true;
}

bool BuildFrame(CEngineSession& session, const CProperty* message, std::vector<uint8_t>& out) {
    out.clear();
    plat::BYTE* encoding = nullptr;
    DWORD length = 0;
    if (CProperty::Encode(message, encoding, length, 0) != 1 || encoding == nullptr)
        return false;
    // The result is held so that the encoding is released on success and failure alike.
    const bool ok = FrameEncoding(session, encoding, length, out);
    CProperty::FreeDescriptor(encoding);
    return ok;
}

CFrameReader::CFrameReader(uint64_t maxMessage) : m_maxMessage(maxMessage) {
    m_buffer = static_cast<uint8_t*>(malloc(kGrowStep));
    // A failed allocation leaves a capacity of 0, and the first Append or Space then tries again
    // through realloc.
    m_capacity = m_buffer != nullptr ? kGrowStep : 0;
}

CFrameReader::~CFrameReader() {
    free(m_buffer);
}

void CFrameReader::Clear() {
    m_external = nullptr;
    m_start = m_end = 0;
    // A dead link's buffer, grown for a large message, does not wait for
    // the next one.
    if (m_capacity > kKeptBytes) {
        free(m_buffer);
        m_buffer = nullptr;
        m_capacity = 0;
    }
}

// An empty reader borrows the caller's bytes instead of copying them. That memory must stay valid
// until Next has used it up or Keep has copied the rest.
bool CFrameReader::Feed(const void* data, size_t length) {
    if (m_external == nullptr && m_start == m_end && length != 0) {
        m_external = static_cast<const uint8_t*>(data);
        m_start = 0;
        m_end = length;
        return true;
    }
    return Append(data, length);
}

bool CFrameReader::Keep() {
    if (m_external == nullptr)
        return true;
    const uint8_t* rest = m_external + m_start;
    const size_t n = m_end - m_start;
    // The borrow ends before Append runs, because Append calls Keep while m_external is set and
    // the two would call each other without end.
    m_external = nullptr;
    m_start = m_end = 0;
    return Append(rest, n);
}

// Hands out room behind the unread bytes for a read straight into the buffer. The pointer holds
// only until the buffer is next moved, grown or freed, and null means no memory.
uint8_t* CFrameReader::Space(size_t& length) {
    length = 0;
    if (m_external != nullptr && !Keep())
        return nullptr;
    const size_t held = m_end - m_start;
    if (held == 0) {
        m_start = m_end = 0;
        if (m_capacity > kKeptBytes) {
            free(m_buffer);
            m_buffer = nullptr;
            m_capacity = 0;
        }
    }
    // Plain and encrypted alike, the second word counts the bytes after the
    // head. A length over the maximum, or behind a magic of neither kind,
    // gets no room: Next reports it.
    size_t want = kReadSpace;
    const uint32_t magic = held >= 8 ? ReadU32(m_buffer + m_start) : 0;
    if (magic == kEngineFrameMagic || magic == PROP_MAGIC_NARROW || magic == PROP_MAGIC_WIDE) {
        // Added in 64 bits so that a length near 4 GiB cannot wrap. With 8 bytes held and a length
        // word of 100000, total is 100008, the rest is 100000, and want becomes 104096.
        const uint64_t total = static_cast<uint64_t>(ReadU32(m_buffer + m_start + 4)) + 8;
        // A little over the rest: the read that completes the message then
        // shows that nothing more waited, without one more call.
        if (total <= m_maxMessage && total > held && total - held > want)
            want = static_cast<size_t>(total - held) + kGrowStep;
    }
    // Moving the unread bytes to the front may free enough room to spare the realloc, and keeps
    // m_end + want small if it does not.
    if (m_capacity - m_end < want && m_start != 0) {
        memmove(m_buffer, m_buffer + m_start, held);
        m_start = 0;
        m_end = held;
    }
    if (m_capacity - m_end < want) {
        // The result goes to a separate pointer, since realloc leaves the old block allocated when
        // it fails.
        auto* grown = static_cast<uint8_t*>(realloc(m_buffer, m_end + want));
        if (grown == nullptr)
            return nullptr;
        m_buffer = grown;
        m_capacity = m_end + want;
    }
    length = std::min(want, m_capacity - m_end);
    return m_buffer + m_end;
}

bool CFrameReader::Append(const void* data, size_t length) {
    if (length == 0)
        return true;
    if (m_external != nullptr && !Keep())
        return false;
    if (m_start != 0) {
        memmove(m_buffer, m_buffer + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    if (m_end + length > m_capacity) {
        // Grows by at least one step: 200 bytes onto 4000 in a 4096 buffer give 8192, while 10000
        // bytes give exactly 14000.
        size_t want = m_capacity + kGrowStep;
        if (m_end + length > want)
            want = m_end + length;
        auto* grown = static_cast<uint8_t*>(realloc(m_buffer, want));
        if (grown == nullptr)
            return false;
        m_buffer = grown;
        m_capacity = want;
    }
    memcpy(m_buffer + m_end, data, length);
    m_end += length;
    return true;
}

CFrameReader::Result CFrameReader::Fail(std::string& error, const char* why) {
    error = why;
    Clear();
    return kError;
}

CFrameReader::Result CFrameReader::Next(CEngineSession& session, CProperty*& message,
                                        std::string& error) {
    message = nullptr;
    const size_t held = m_end - m_start;
    const uint8_t* p = (m_external != nullptr ? m_external : m_buffer) + m_start;
    // Magic and length are judged as soon as the head is there, so a bad frame is refused before
    // its body is waited for.
    if (session.IsEncrypted()) {
        if (held <= 8)
            return kNeedMore;
        if (ReadU32(p) != kEngineFrameMagic)
            return Fail(error, "bad frame magic");
        const uint64_t n = ReadU32(p + 4);
        if (n + 8 > m_maxMessage)
            return Fail(error, "frame too large");
        if (held < n + 8)
            return kNeedMore;
        unsigned char* plain = nullptr;
        DWORD plainLength = 0;
        if (session.GetSessionKey() == nullptr ||
            session.Crypt().Decrypt(p + 8, static_cast<DWORD>(n), session.GetSessionKey(),
                                    session.GetSessionKeyLength(), plain, plainLength) != 1)
            return Fail(error, "frame does not decrypt");
        CProperty* tree = new CProperty;
        DWORD rest = 0;
        int r =
            tree != nullptr ? CProperty::Decode(tree, plain, plainLength, rest) : PROP_DECODE_BAD;
        // The plain block is freed before the result is looked at, so both outcomes release it.
        session.Crypt().FreeBuffer(plain);
        // A block holds exactly one encoding.
        if (r != PROP_DECODE_DONE || rest != 0) {
            delete tree;
            return Fail(error, "frame does not decode");
        }
        m_start += static_cast<size_t>(n) + 8;
        message = tree;
        return kMessage;
    }
    if (held == 0)
        return kNeedMore;
    // With fewer than 8 bytes there is no head to judge, and Decode itself says whether more is
    // needed.
    if (held >= 8) {
        const uint32_t magic = ReadU32(p);
        if (magic != PROP_MAGIC_NARROW && magic != PROP_MAGIC_WIDE)
            return Fail(error, "bad message magic");
        const uint64_t total = static_cast<uint64_t>(ReadU32(p + 4)) + 8;
        if (total > m_maxMessage)
            return Fail(error, "message too large");
        if (held < total)
            return kNeedMore;
    }
    CProperty* tree = new CProperty;
    if (tree == nullptr)
        return Fail(error, "out of memory");
    DWORD rest = 0;
    int r = CProperty::Decode(tree, p, static_cast<DWORD>(held), rest);
    // Nothing is consumed here, so the next call decodes again from the same first byte.
    if (r == PROP_DECODE_MORE) {
        delete tree;
        return kNeedMore;
    }
    if (r != PROP_DECODE_DONE || rest > held) {
        delete tree;
        return Fail(error, "message does not decode");
    }
    // Decode leaves in rest the bytes behind the message: 150 held and a rest of 30 move the start
    // by 120, onto the next message.
    m_start += held - rest;
    message = tree;
    return kMessage;
}
