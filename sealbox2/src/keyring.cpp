/*
 * Reads, searches, extends and prunes a key ring, a run of records held as flags byte, marker,
 * length-prefixed name and tagged fields with one-byte lengths. Lookups work on a buffer in
 * memory: LocateRecord finds a record by name prefix, and ParseKey and RemoveRecord continue from
 * the offsets it returns. AppendKey lets EncodeRecord build the whole record before the file is
 * touched. The private number is stored enciphered under a 16-byte digest that the caller
 * supplies, so the same digest has to be given for writing and for reading.
 */
#include "keyring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace sealbox2 {

namespace {

// Bounds-checked cursor. It relies on pos <= length: length - pos is unsigned and would wrap to a
// huge count otherwise, so code that sets pos directly must keep to that.
struct Reader {
    const unsigned char* data;
    size_t length;
    size_t pos;
    bool Byte(uint8_t* b) {
        if (pos >= length)
            return false;
        *b = data[pos++];
        return true;
    }
    bool Skip(size_t n) {
        if (n > length - pos)
            return false;
        pos += n;
        return true;
    }
};

// Skips fields up to the next record's flags byte; false at the end.
bool SkipToNextRecord(Reader& r, size_t* flagsPos) {
    for (;;) {
        uint8_t c, tag, len;
        if (!r.Byte(&c))
            return false;
        // A byte below 16 is a flags byte only if the marker follows it; otherwise the byte just
        // read is taken as the field's tag and the length comes next.
        if (c < 16) {
            if (!r.Byte(&tag))
                return false;
            if (tag == kRecordMarker) {
                *flagsPos = r.pos - 2;
                // The reader now stands just behind the marker, on the name length, which is
                // flagsPos + 2.
                return true;
            }
        } else if ((c >> 4) == 2) {
            // Bytes 0x20 to 0x2F are prefixes: the real tag follows, then the length.
            if (!r.Byte(&tag))
                return false;
        }
        if (!r.Byte(&len) || !r.Skip(len))
            return false;
    }
}

// write may accept fewer bytes than asked, so the loop advances by what was taken until nothing is
// left.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

void PutNumber(std::vector<unsigned char>& out, uint8_t tag, const CBigNumber& n) {
    size_t length;
    std::vector<unsigned char> bytes = n.ToBytes(&length);
    out.push_back(tag);
    out.push_back(uint8_t(length));
    // ToBytes returns one more zero byte than it counts, so the copy stops at length and not at
    // bytes.end().
    out.insert(out.end(), bytes.begin(), bytes.begin() + length);
}

} // namespace

// A failed open leaves data as it was; a failed read leaves the part read so far in it, so use
// data only after true.
bool ReadFile(const char* path, std::vector<unsigned char>* data) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data->clear();
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data->insert(data->end(), buf, buf + n);
    }
    close(fd);
    return true;
}

// The first record whose name begins with the wanted one: the offset of its
// flags byte and of its first field.
static bool LocateRecord(const unsigned char* data, size_t length, const char* name,
                         size_t nameLength, size_t* flagsAt, size_t* fieldsAt) {
    if (length < 2 || data[1] != kRecordMarker)
        return false;
    Reader r{data, length, 0};
    size_t flagsPos = 0;
    for (;;) {
        r.pos = flagsPos + 2;
        uint8_t n;
        if (!r.Byte(&n) || n > length - r.pos)
            return false;
        const unsigned char* recordName = data + r.pos;
        r.pos += n;
        // A prefix match: "al" finds "alice" if that record comes first, and a nameLength of 0
        // matches the first record.
        if (n >= nameLength && std::memcmp(recordName, name, nameLength) == 0) {
            *flagsAt = flagsPos;
            *fieldsAt = r.pos;
            return true;
        }
        if (!SkipToNextRecord(r, &flagsPos))
            return false;
    }
}

// start and next are set once the record is located, even if a field then makes the call fail.
// True is returned only on reaching the kTagX field; numbers stored before a false return stay in
// key.
bool ParseKey(const unsigned char* data, size_t length, const char* name, size_t nameLength,
              bool withPrivate, const unsigned char digest[16], KeyRecord* key, size_t* start,
              size_t* next) {
    size_t flagsPos, fieldsPos;
    if (!LocateRecord(data, length, name, nameLength, &flagsPos, &fieldsPos))
        return false;
    key->flags = data[flagsPos];
    // LocateRecord has already checked that the name lies inside the buffer, so no further bounds
    // check is needed here.
    key->name.assign(reinterpret_cast<const char*>(data + flagsPos + 3), data[flagsPos + 2]);
    Reader r{data, length, fieldsPos};
    if (start)
        *start = flagsPos;
    if (next) {
        // A second reader looks for the end, so that r stays on the first field for the loop
        // below.
        Reader s{data, length, fieldsPos};
        size_t following;
        *next = SkipToNextRecord(s, &following) ? following : length;
    }
    for (;;) {
        uint8_t tag, len;
        if (!r.Byte(&tag))
            return false;
        if ((tag >> 4) == 2) {
            key->prefix = tag;
            if (!r.Byte(&tag))
                return false;
        }
        if (!r.Byte(&len) || len > length - r.pos)
            return false;
        const unsigned char* field = data + r.pos;
        r.pos += len;
        switch (tag) {
        case kTagP:
            key->p = CBigNumber::FromBytes(field, len);
            break;
        case kTagG:
            key->g = CBigNumber::FromBytes(field, len);
            break;
        case kTagY:
            key->y = CBigNumber::FromBytes(field, len);
            break;
        case kTagX:
            if (withPrivate) {
                // At least one byte, so that data() points to real storage even for an empty
                // field.
                std::vector<unsigned char> plain(len ? len : 1);
                BlowfishCfb64(digest, field, plain.data(), len, false);
                key->x = CBigNumber::FromBytes(plain.data(), len);
                Wipe(plain.data(), plain.size());
            }
            return true;
        default:
            return false;
        }
    }
}

bool EncodeRecord(const KeyRecord& key, uint8_t flags, const unsigned char digest[16],
                  std::vector<unsigned char>* out) {
    // The name length is stored in one byte.
    if (key.name.size() > 255)
        return false;
    out->clear();
    out->push_back(flags);
    out->push_back(kRecordMarker);
    out->push_back(uint8_t(key.name.size()));
    out->insert(out->end(), key.name.begin(), key.name.end());
    if (flags & 1) {
        // Number lengths are stored in one byte too: 63 words make 252 bytes and fit, while 64
        // would make 256 and be stored as 0.
        for (const CBigNumber* n : {&key.p, &key.g, &key.y})
            if (!n->IsSet() || n->Used() > kMaxNumberWords)
                return false;
        PutNumber(*out, kTagP, key.p);
        PutNumber(*out, kTagG, key.g);
        PutNumber(*out, kTagY, key.y);
    }
    if (flags & 2) {
        if (!key.x.IsSet() || key.x.Used() > kMaxNumberWords)
            return false;
        size_t length;
        std::vector<unsigned char> plain = key.x.ToBytes(&length);
        out->push_back(kPrivatePrefix);
        out->push_back(kTagX);
        out->push_back(uint8_t(length));
        const size_t at = out->size();
        out->resize(at + length);
        // Take the pointer only after the resize, which may move the buffer. CFB output is as long
        // as its input, so the length byte written above holds for the ciphertext.
        BlowfishCfb64(digest, plain.data(), out->data() + at, length, true);
        Wipe(plain.data(), plain.size());
    }
    return true;
}

bool AppendKey(const char* path, const KeyRecord& key, uint8_t flags,
               const unsigned char digest[16]) {
    std::vector<unsigned char> record;
    // Encoding comes before open, so a rejected key neither creates nor changes the file.
    if (!EncodeRecord(key, flags, digest, &record))
        return false;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    // The size is taken before the first write, as the point to cut back to.
    bool ok = fstat(fd, &st) == 0 && WriteAll(fd, record.data(), record.size()) && fsync(fd) == 0;
    if (!ok && st.st_size >= 0) {
        // A part of a record would hide every record after it: cut it off.
        if (ftruncate(fd, st.st_size) != 0)
            ok = false;
    }
    return close(fd) == 0 && ok;
}

bool RemoveRecord(const char* path, const char* name, size_t nameLength) {
    std::vector<unsigned char> data;
    if (!ReadFile(path, &data))
        return false;
    size_t start, fieldsPos;
    if (!LocateRecord(data.data(), data.size(), name, nameLength, &start, &fieldsPos))
        return false;
    Reader r{data.data(), data.size(), fieldsPos};
    size_t next;
    // The last record has no successor, so it runs to the end of the data.
    if (!SkipToNextRecord(r, &next))
        next = data.size();
    // The new ring goes beside the old one and replaces it in one rename, so
    // a failure at any step leaves the old ring whole.
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    // rename is atomic only within one file system, hence the ring's own directory: "a/ring" gives
    // "a", "ring" gives ".", and "/ring" gives "/".
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
    std::string tmpl = dir + "/.keyring.XXXXXX";
    // mkostemp replaces the X's in tmpl itself, so tmpl holds the real name for the rename and
    // unlink below.
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // Everything but the bytes from start to next: with start 40, next 100 and 160 bytes in all,
    // 0-39 and 100-159 are kept.
    bool ok = WriteAll(fd, data.data(), start) &&
              WriteAll(fd, data.data() + next, data.size() - next) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(tmpl.c_str(), path) == 0;
    if (!ok)
        unlink(tmpl.c_str());
    return ok;
}

// The caller frees the list with FreeKeyList. Data that ends inside a field stops the walk, and
// the entries built so far are still returned with true.
bool ListKeys(const unsigned char* data, size_t length, SCryptKeyInfo** out) {
    *out = nullptr;
    // The first byte has to open a record: this guarantees that cur is set before any later branch
    // uses it.
    if (length == 0 || data[0] < 1 || data[0] > 3)
        return false;
    SCryptKeyInfo* head = nullptr;
    SCryptKeyInfo** tail = &head;
    SCryptKeyInfo* cur = nullptr;
    Reader r{data, length, 0};
    uint8_t c, len;
    try {
        while (r.Byte(&c)) {
            if (c >= 1 && c <= 3) {
                // Zeroed memory gives a null name, which free accepts, and a null next, which ends
                // the list.
                cur = static_cast<SCryptKeyInfo*>(calloc(1, sizeof(SCryptKeyInfo)));
                if (cur == nullptr)
                    throw std::bad_alloc();
                cur->flags = c;
                *tail = cur;
                tail = &cur->next;
            } else if (c == kRecordMarker) {
                if (!r.Byte(&len))
                    break;
                // A name cut short by the end of the data is kept as far as it goes.
                const size_t n = std::min<size_t>(len, length - r.pos);
                char* name = static_cast<char*>(malloc(n + 1));
                if (name == nullptr)
                    throw std::bad_alloc();
                std::memcpy(name, data + r.pos, n);
                name[n] = 0;
                r.pos += n;
                free(cur->name);
                cur->name = name;
                cur->nameLength = uint32_t(n);
            } else if (c == kTagP) {
                if (!r.Byte(&len))
                    break;
                // The size comes from the stored length, not the top set bit: 128 bytes give 1024.
                cur->keyBits = 8 * len;
                if (!r.Skip(len))
                    break;
            } else if (c == kPrivatePrefix) {
                // Only the prefix is consumed; the tag after it is handled by the next pass.
                cur->privateMarker = kPrivatePrefix;
            } else {
                if (!r.Byte(&len) || !r.Skip(len))
                    break;
            }
        }
    } catch (...) {
        CPublicKeySession::FreeKeyList(head);
        throw;
    }
    *out = head;
    return true;
}

void CPublicKeySession::FreeKeyList(SCryptKeyInfo* list) {
    while (list != nullptr) {
        // next has to be read before its node is freed.
        SCryptKeyInfo* next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
}

} // namespace sealbox2
