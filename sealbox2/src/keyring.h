#pragma once
// Key ring records: flags, 0x41, the name, then tagged fields p (17), g (18),
// y (20) and, behind the prefix 0x21, x (24) under Blowfish CFB64 keyed by
// the pass phrase's MD5 digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace sealbox2 {

enum : uint8_t {
    kRecordMarker = 0x41,
    kTagP = 17,
    kTagG = 18,
    kTagY = 20,
    kTagX = 24,
    kPrivatePrefix = 0x21,
    kMaxNumberWords = 63, // the length byte holds 4 x the word count
};

// Reads a whole file; false when it cannot be read.
bool ReadFile(const char* path, std::vector<unsigned char>* data);

// Finds the first record whose name begins with name[0, nameLength) in a
// record sequence, and reads its fields; x is decrypted under digest when
// withPrivate is set. start and next receive the offsets of the record's
// flags byte and of the following record's (or the end).
bool ParseKey(const unsigned char* data, size_t length, const char* name, size_t nameLength,
              bool withPrivate, const unsigned char digest[16], KeyRecord* key,
              size_t* start = nullptr, size_t* next = nullptr);

// The bytes of one record; false when a number does not fit its length byte.
bool EncodeRecord(const KeyRecord& key, uint8_t flags, const unsigned char digest[16],
                  std::vector<unsigned char>* out);

// Appends one record to a ring, creating it (mode 0600) when missing.
bool AppendKey(const char* path, const KeyRecord& key, uint8_t flags,
               const unsigned char digest[16]);

// Cuts the first matching record out of a ring; the ring is replaced whole
// or left as it was.
bool RemoveRecord(const char* path, const char* name, size_t nameLength);

// The listing of HvCryptKeysInfo; false for no record or no leading flags.
bool ListKeys(const unsigned char* data, size_t length, SCryptKeyInfo** out);

} // namespace sealbox2
