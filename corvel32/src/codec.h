#pragma once
// The message codec of a session: SNMPv1 and SNMPv2c messages to and from
// entities, a context, a PDU and its varbind list, with the library's own
// mapping between SNMPv1 traps and SNMPv2 traps.
#include <cstddef>
#include <cstdint>

#include "corvel32/winsnmp.h"

namespace corvel32 {

class CSnmpSession;
class CSnmpEntity;
class CSnmpContext;
class CSnmpPdu;
class CSnmpVbl;

// One received datagram as the decoder gets it. The two addresses are
// 16-byte socket addresses in the Windows form: u16 family (2 IPv4, 6 IPX,
// little-endian), then for IPv4 the port (big-endian) and the address.
struct SnmpDatagram {
    CSnmpSession* pSession = nullptr;
    const uint8_t* pData = nullptr;
    uint16_t wLen = 0;
    uint8_t srcAddr[16] = {};
    uint8_t localAddr[16] = {};
};

// Fills a 16-byte IPv4 socket address of the Windows form.
void MakeSockAddrIPv4(uint8_t out[16], uint32_t addrNetOrder, uint16_t port);

// The objects a message is coded from or decoded into.
struct SnmpMessageObjects {
    CSnmpEntity* pSrc = nullptr; // may be null when encoding
    CSnmpEntity* pDst = nullptr;
    CSnmpContext* pCtx = nullptr;
    CSnmpPdu* pPdu = nullptr;
    CSnmpVbl* pVbl = nullptr; // decoding only: the list the PDU receives
};

class CSnmpCoderBase {
protected:
    // Everything after the version: community, PDU, varbinds.
    static uint32_t DecodeCommon(const SnmpMessageObjects& o, const uint8_t* p, const uint8_t* end,
                                 int version, bool* inform);
    static uint32_t EncodeCommon(CSnmpSession* session, const SnmpMessageObjects& o, int version,
                                 uint8_t* work, size_t size, size_t limit, const uint8_t** out,
                                 size_t* outLen);
};

class CSnmpV1Coder : public CSnmpCoderBase {
public:
    bool Init() { return true; }
    uint32_t DecodeMessage(const SnmpMessageObjects& o, const uint8_t* p, const uint8_t* end);
    // An SNMPv1 trap becomes an SNMPv2 trap.
    uint32_t DecodeTrapMessage(const SnmpMessageObjects& o, const uint8_t* p, const uint8_t* end);
    uint32_t EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& o, uint8_t* work,
                           size_t size, size_t limit, const uint8_t** out, size_t* outLen,
                           bool* converted);

private:
    uint32_t EncodeTrap(CSnmpSession* session, const SnmpMessageObjects& o, uint8_t* work,
                        size_t size, size_t limit, const uint8_t** out, size_t* outLen);
};

class CSnmpV2cCoder : public CSnmpCoderBase {
public:
    bool Init() { return true; }
    uint32_t DecodeMessage(const SnmpMessageObjects& o, const uint8_t* p, const uint8_t* end,
                           bool* inform);
    uint32_t EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& o, uint8_t* work,
                           size_t size, size_t limit, const uint8_t** out, size_t* outLen);
};

class CSnmpCodec {
public:
    bool Init();
    // Decodes a datagram into objects the caller made on the session. On
    // failure the objects keep what was filled and the error is 99.
    bool DecodeMessage(CSnmpSession* session, const SnmpMessageObjects& objects,
                       const SnmpDatagram& datagram, bool* inform, uint32_t* error);
    // Encodes into a new heap block of exactly the message's length, which
    // the caller frees with free().
    bool EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& objects, smiOCTETS* out,
                       bool* converted, uint32_t* error);
    // The same into the caller's work area of at least the session's
    // maximum message size; *out points into it.
    bool EncodeInto(CSnmpSession* session, const SnmpMessageObjects& objects, uint8_t* work,
                    size_t size, const uint8_t** out, size_t* outLen, bool* converted,
                    uint32_t* error);

private:
    CSnmpV1Coder m_v1;
    CSnmpV2cCoder m_v2c;
};

} // namespace corvel32
