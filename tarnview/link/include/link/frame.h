#pragma once
// The byte form of engine messages on the link. Plain: the narrow property
// tree encoding as it stands. Encrypted: u32 0x324aef01, u32 N, then N bytes,
// the whole narrow encoding passed through the session's encrypt stream with
// the session key. Lengths are checked in 64 bits against a maximum.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

class CProperty;
class CEngineSession;

inline constexpr plat::DWORD kEngineFrameMagic = 0x324aef01;
// Default largest message (a frame's block or a plain encoding, header
// included); map data and module bitmaps can be large.
inline constexpr uint64_t kDefaultMaxMessageBytes = 64ull << 20;

// Encodes one message for the wire in the session's current mode. False when
// the encoding or the encryption fails; out is then empty. The encrypt
// stream has advanced either way, so a failure must end the link.
bool BuildFrame(CEngineSession& session, const CProperty* message, std::vector<uint8_t>& out);
// The same for a message already encoded (plain: the encoding as it stands).
bool FrameEncoding(CEngineSession& session, const uint8_t* encoding, size_t length,
                   std::vector<uint8_t>& out);

// Collects received bytes and cuts them into messages. The mode is read from
// the session before each message, so a logon reply and the first encrypted
// frame may arrive in one read.
class CFrameReader {
public:
    enum Result { kMessage, kNeedMore, kError };

    explicit CFrameReader(uint64_t maxMessage = kDefaultMaxMessageBytes);
    ~CFrameReader();
    CFrameReader(const CFrameReader&) = delete;
    CFrameReader& operator=(const CFrameReader&) = delete;

    // Appends received bytes. The bytes already consumed are moved out once
    // here, not per message. False when memory runs out.
    bool Append(const void* data, size_t length);
    // Received bytes cut in place when nothing is held (no copy), else
    // appended. The bytes must stay valid until Keep or Clear, which the
    // caller calls before it gives them up. False when memory runs out.
    bool Feed(const void* data, size_t length);
    // Copies what is left of bytes fed in place into the reader's own
    // buffer. False when memory runs out.
    bool Keep();
    // Room at the end of the reader's own buffer for a read straight into
    // it: the rest of the message in progress once its head is there (a
    // large message lands whole in one buffer, with no growing copy), and
    // never less than a default read. Unread bytes move to the front at most
    // once per call; a buffer grown past what is kept is let go while
    // nothing is held. Null when memory runs out.
    uint8_t* Space(size_t& length);
    // The bytes a read put there.
    void Commit(size_t length) { m_end += length; }
    // The next whole message, or kNeedMore, or kError with a reason. After
    // kError the reader holds nothing and the link must end.
    Result Next(CEngineSession& session, CProperty*& message, std::string& error);
    void Clear();

    size_t Held() const { return m_end - m_start; }
    size_t Capacity() const { return m_capacity; }
    void SetMaxMessage(uint64_t max) { m_maxMessage = max; }

private:
    Result Fail(std::string& error, const char* why);

    uint8_t* m_buffer = nullptr;
    // Fed bytes cut in place; m_start and m_end then index them.
    const uint8_t* m_external = nullptr;
    size_t m_capacity = 0;
    size_t m_start = 0;
    size_t m_end = 0;
    uint64_t m_maxMessage;
};
