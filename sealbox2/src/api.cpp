// The exported functions: one frame for every call (the calling thread's
// error slot, the module lock, a handle checked against the live sessions,
// nothing thrown past the interface), the error table and the vendor record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "random.h"
#include "session.h"

using namespace sealbox2;

namespace {

std::mutex g_lock;                         // serialises every operation of every session
// Looked up and changed only inside Frame, so g_lock guards it along with the sessions it points
// to.
std::unordered_set<CCryptSession*> g_live; // sessions made and not yet destroyed
thread_local uint32_t t_lastError = 0;     // the calling thread's last code

// Returns string literals, so the result needs no freeing. Code 1 and other numbers without a case
// fall to the default text.
const char* ErrorText(int code) {
    switch (code) {
    case 0:
        return "No error";
    case 2:
        return "Invalid session parameter";
    case 3:
        return "Invalid session type";
    case 4:
        return "Invalid/unsupported operation";
    case 5:
        return "Invalid size";
    case 6:
        return "Invalid parameter";
    case 7:
        return "Action failed";
    case 8:
        return "Bad pass phrase";
    case 90:
        return "Windows TLS failure";
    case 91:
        return "Not initialized";
    case 92:
        return "Error allocating memory";
    case 93:
        return "Exception occured while accesing parameters";
    case 94:
        return "Internal error";
    case 95:
        return "Can't open/create file";
    case 99:
        return "Error definition pending";
    default:
        return "Bad error specified";
    }
}

// The vendor record: the maker's settings are ours to give, and we give none.
SCryptVendorInfo MakeVendorInfo() {
    SCryptVendorInfo v;
    // The clearing covers the text fields as well, so those not filled below read as empty
    // strings, and strncpy, which stops at 79 characters, still leaves a final zero in
    // description.
    std::memset(&v, 0, sizeof v);
    v.size = sizeof v;
    v.versionMajor = 1;
    v.versionMinor = 0;
    v.reserved1 = 1;
    std::strncpy(v.description, "HALVERN Crypto API Version 1.0", sizeof v.description - 1);
    v.reserved2 = 3;
    v.enterpriseNumber = 0;
    return v;
}
// Seven 32-bit fields take 28 bytes and five texts of 80 take 400, which makes 428 without
// padding. HvCryptGetVendorInfo compares the caller's size field with this number.
static_assert(sizeof(SCryptVendorInfo) == 428);
// The block of the 32-bit original is 60 bytes; with 64-bit pointers the same
// fields take 104, and callers set size to sizeof.
static_assert(sizeof(void*) != 8 || sizeof(SCryptParam) == 104);

// Runs op under the module lock and keeps its code in the caller's slot.
template <class Op> int Frame(Op op) {
    // The lock is taken inside the try block, so a failure to lock also ends as a code. When op
    // throws, the lock is released before the handler picks the code. The mutex is not recursive:
    // op must not call an exported function that itself goes through Frame, or the thread would
    // block on itself.
    t_lastError = 0;
    uint32_t error = 0;
    try {
        std::lock_guard<std::mutex> lock(g_lock);
        error = op();
    } catch (const std::bad_alloc&) {
        error = HV_CRYPT_E_MEMORY;
    } catch (...) {
        error = HV_CRYPT_E_INTERNAL;
    }
    t_lastError = error;
    return error == 0;
}

// The session behind a handle, or null when it is not a live one.
CCryptSession* Check(HvCryptHandle handle) {
    // The pointer is looked up by value before m_guard is read, so a handle that was already
    // destroyed or made up is never dereferenced. Must run with g_lock held, since another thread
    // could otherwise erase the session between this check and its use.
    auto* s = static_cast<CCryptSession*>(handle);
    if (s == nullptr || g_live.count(s) == 0 || s->m_guard != kGuardWord)
        return nullptr;
    return s;
}

// Runs one of the session methods that take a parameter block. A live handle with a null block
// counts as success and does nothing.
template <class Method> int BlockOp(HvCryptHandle handle, SCryptParam* block, Method method) {
    return Frame([&]() -> uint32_t {
        CCryptSession* s = Check(handle);
        if (s == nullptr)
            return HV_CRYPT_E_SESSION;
        if (block == nullptr)
            return 0;
        // The bool that the method returns is dropped and only error decides the outcome, so a
        // method has to set error whenever it fails.
        uint32_t error = 0;
        (s->*method)(block, error);
        return error;
    });
}

// The key ring operations, which only a public-key session has.
template <class Op> int RingOp(HvCryptHandle handle, Op op) {
    // The type test must precede the static_cast in the last step, because that cast checks
    // nothing at run time.
    return Frame([&]() -> uint32_t {
        CCryptSession* s = Check(handle);
        if (s == nullptr)
            return HV_CRYPT_E_SESSION;
        if (s->Type() != HV_CRYPT_PUBLIC_KEY)
            return HV_CRYPT_E_OPERATION;
        return op(static_cast<CPublicKeySession*>(s));
    });
}

} // namespace

namespace sealbox2 {

// Uses malloc because HvCryptFreeDescriptor releases the buffer with free. A length of 0 still
// asks for one byte, so a null pointer can only mean that memory ran out; the exception then
// becomes code 92 in Frame.
unsigned char* AllocOutput(size_t length) {
    void* p = malloc(length ? length : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

// Produces a 16-byte MD5 digest in a new buffer that the caller owns. Null input is accepted when
// the length is 0, which gives the digest of the empty message. The block's output fields are
// written only once the digest is complete.
bool CDigestSession::Encrypt(SCryptParam* block, uint32_t& error) {
    if (block->size != sizeof(SCryptParam) ||
        (block->input == nullptr && block->inputLength != 0)) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    unsigned char* out = AllocOutput(16);
    Md5(block->input, block->inputLength, out);
    block->output = out;
    block->outputLength = 16;
    return true;
}

uint32_t CRandomSession::GetPRandBytes(int count, unsigned char** out) {
    if (count < 0)
        return HV_CRYPT_E_PARAMETER;
    // Whole 32-bit words, each stored least significant byte first.
    const size_t words = (size_t(count) + 3) / 4;
    // The buffer is rounded up to whole words: a count of 5 gives 2 words, so 8 bytes are
    // allocated and filled. A count of 0 still gets a one-byte buffer, so the caller receives a
    // non-null pointer to free.
    void* buffer = malloc(words ? words * 4 : 1);
    if (buffer == nullptr)
        return HV_CRYPT_E_FAILED;
    uint32_t* w = static_cast<uint32_t*>(buffer);
    try {
        RandomFill(w, words);
    } catch (...) {
        // The caller's pointer has not been set yet, so the buffer has to be freed here. Catching
        // here also makes the code 7 instead of the one Frame would choose.
        free(buffer);
        return HV_CRYPT_E_FAILED;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // Rewrites the words in place. Each word is copied to v before its four bytes are overwritten,
    // so no word is read after it has changed.
    for (size_t i = 0; i < words; ++i) {
        const uint32_t v = w[i];
        bytes[4 * i] = uint8_t(v);
        bytes[4 * i + 1] = uint8_t(v >> 8);
        bytes[4 * i + 2] = uint8_t(v >> 16);
        bytes[4 * i + 3] = uint8_t(v >> 24);
    }
    *out = bytes;
    return 0;
}

} // namespace sealbox2

#define EXPORT extern "C" __attribute__((visibility("default")))

// The third argument is ignored, and parameter reaches only a Blowfish session. The caller's
// handle is null on every failure once out itself is known to be valid.
EXPORT int HvCryptCreate(uint32_t type, uint32_t parameter, uint32_t, HvCryptHandle* out) {
    return Frame([&]() -> uint32_t {
        if (out == nullptr)
            return HV_CRYPT_E_PARAMETER;
        *out = nullptr;
        CCryptSession* s = nullptr;
        switch (type) {
        case HV_CRYPT_DIGEST:
            s = new (std::nothrow) CDigestSession;
            break;
        case HV_CRYPT_BLOWFISH:
            s = new (std::nothrow) CBlowfishSession(parameter);
            break;
        case HV_CRYPT_PUBLIC_KEY:
            s = new (std::nothrow) CPublicKeySession;
            break;
        case HV_CRYPT_RANDOM:
            s = new (std::nothrow) CRandomSession;
            break;
        default:
            return HV_CRYPT_E_TYPE;
        }
        if (s == nullptr)
            return HV_CRYPT_E_MEMORY;
        try {
            // Inserting can throw when memory runs out. The session is then deleted, as nobody
            // else knows of it, and the exception goes on to Frame. The handle is handed out only
            // after the session is registered, since Check refuses an unregistered one.
            g_live.insert(s);
        } catch (...) {
            delete s;
            throw;
        }
        *out = s;
        return 0;
    });
}

EXPORT int HvCryptDestroy(HvCryptHandle handle) {
    return Frame([&]() -> uint32_t {
        CCryptSession* s = Check(handle);
        if (s == nullptr)
            return HV_CRYPT_E_SESSION;
        // Removed from the live set first, so that later calls with this handle get the session
        // error. Frame holds the lock, so no other operation is using the session while it is
        // deleted.
        g_live.erase(s);
        delete s;
        return 0;
    });
}

EXPORT int HvCryptEncrypt(HvCryptHandle handle, SCryptParam* block) {
    return BlockOp(handle, block, &CCryptSession::Encrypt);
}

EXPORT int HvCryptDecrypt(HvCryptHandle handle, SCryptParam* block) {
    return BlockOp(handle, block, &CCryptSession::Decrypt);
}

EXPORT int HvCryptKeygen(HvCryptHandle handle, SCryptParam* block) {
    return BlockOp(handle, block, &CCryptSession::Keygen);
}

EXPORT int HvCryptCopyKey(HvCryptHandle handle, SCryptParam* block) {
    return RingOp(handle, [&](CPublicKeySession* pk) { return block ? pk->CopyKey(block) : 0; });
}

EXPORT int HvCryptRemoveKey(HvCryptHandle handle, SCryptParam* block) {
    return RingOp(handle, [&](CPublicKeySession* pk) { return block ? pk->RemoveKey(block) : 0; });
}

EXPORT int HvCryptKeysInfo(HvCryptHandle handle, const char* keyRingFile, SCryptKeyInfo** out) {
    // Cleared before the handle is checked, so a caller that ignores the result finds a null list
    // even after a bad handle.
    if (out != nullptr)
        *out = nullptr;
    return RingOp(handle, [&](CPublicKeySession* pk) -> uint32_t {
        if (out == nullptr || keyRingFile == nullptr)
            return HV_CRYPT_E_PARAMETER;
        return pk->KeysInfo(keyRingFile, out);
    });
}

// Needs a live public-key session although the list itself does not depend on one; with another
// handle the list is not freed. Lists must therefore be released before the session is destroyed,
// or through another public-key session.
EXPORT int HvCryptFreeKeyList(HvCryptHandle handle, SCryptKeyInfo* list) {
    return RingOp(handle, [&](CPublicKeySession*) -> uint32_t {
        CPublicKeySession::FreeKeyList(list);
        return 0;
    });
}

EXPORT int HvCryptGetPRandBytes(HvCryptHandle handle, int count, unsigned char** out) {
    return Frame([&]() -> uint32_t {
        if (out == nullptr)
            return HV_CRYPT_E_PARAMETER;
        *out = nullptr;
        CCryptSession* s = Check(handle);
        if (s == nullptr)
            return HV_CRYPT_E_SESSION;
        if (s->Type() != HV_CRYPT_RANDOM)
            return HV_CRYPT_E_OPERATION;
        return static_cast<CRandomSession*>(s)->GetPRandBytes(count, out);
    });
}

// Does not go through Frame, which would reset the very code that is being asked for.
EXPORT uint32_t HvCryptGetLastError(void) {
    return t_lastError;
}

EXPORT char* HvCryptGetErrorDescription(int code, char* buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return buffer;
    char text[128];
    // The longest text is well under 128 bytes, so n is the full length. Code 7 gives "[7] Action
    // failed", 17 characters: a size of 20 yields them plus three zeros, a size of 17 yields them
    // with no zero at all. The thread's last error stays as it was.
    const int n = std::snprintf(text, sizeof text, "[%d] %s", code, ErrorText(code));
    const size_t length = size_t(n);
    // Zero-filled after a shorter text; a text of size bytes or more is cut
    // without a terminating zero.
    if (length < size_t(size)) {
        std::memcpy(buffer, text, length);
        std::memset(buffer + length, 0, size_t(size) - length);
    } else {
        std::memcpy(buffer, text, size_t(size));
    }
    return buffer;
}

EXPORT int HvCryptFreeDescriptor(void** buffer) {
    return Frame([&]() -> uint32_t {
        if (buffer == nullptr)
            return HV_CRYPT_E_PARAMETER;
        // Freeing null does nothing, and the caller's pointer is cleared afterwards, so a second
        // call on the same variable succeeds without a double free.
        free(*buffer);
        *buffer = nullptr;
        return 0;
    });
}

EXPORT int HvCryptGetVendorInfo(SCryptVendorInfo* record) {
    static const SCryptVendorInfo vendor = MakeVendorInfo();
    return Frame([&]() -> uint32_t {
        // The size must match exactly because the copy below writes the whole record, the size
        // field included.
        if (record == nullptr || record->size != sizeof(SCryptVendorInfo))
            return HV_CRYPT_E_SIZE;
        std::memcpy(record, &vendor, sizeof vendor);
        return 0;
    });
}
