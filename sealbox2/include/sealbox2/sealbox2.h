#pragma once
// sealbox2: digests, Blowfish, public keys with key rings on disk and random
// bytes, behind fourteen C functions. Every call but HvCryptGetLastError and
// HvCryptGetErrorDescription returns 1 on success and 0 on failure; the
// reason is the calling thread's last error code.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SEALBOX2_BUILD)
#define SEALBOX2_API __attribute__((visibility("default")))
#else
#define SEALBOX2_API
#endif

typedef void* HvCryptHandle;

// Session types of HvCryptCreate.
enum {
    HV_CRYPT_DIGEST = 1,
    HV_CRYPT_BLOWFISH = 4,
    HV_CRYPT_PUBLIC_KEY = 6,
    HV_CRYPT_RANDOM = 8,
};

// Blowfish modes, the creation parameter of a Blowfish session.
enum {
    HV_BF_ECB = 1,
    HV_BF_CBC = 2,
    HV_BF_CFB64 = 3,
    HV_BF_OFB64 = 4,
};

// Error codes (HvCryptGetErrorDescription gives their texts).
enum {
    HV_CRYPT_OK = 0,
    HV_CRYPT_E_SESSION = 2,
    HV_CRYPT_E_TYPE = 3,
    HV_CRYPT_E_OPERATION = 4,
    HV_CRYPT_E_SIZE = 5,
    HV_CRYPT_E_PARAMETER = 6,
    HV_CRYPT_E_FAILED = 7,
    HV_CRYPT_E_PASS_PHRASE = 8,
    HV_CRYPT_E_TLS = 90,
    HV_CRYPT_E_NOT_INITIALIZED = 91,
    HV_CRYPT_E_MEMORY = 92,
    HV_CRYPT_E_EXCEPTION = 93,
    HV_CRYPT_E_INTERNAL = 94,
    HV_CRYPT_E_FILE = 95,
    HV_CRYPT_E_PENDING = 99,
};

// The parameter block. The caller owns it and sets size to
// sizeof(SCryptParam); the module writes only output and outputLength (and
// the two size fields in key generation). Free output with
// HvCryptFreeDescriptor.
typedef struct SCryptParam {
    uint32_t size;
    uint32_t sessionType;
    const unsigned char* input;
    uint32_t inputLength;
    const unsigned char* keyData;
    uint32_t keyDataLength;
    const char* passPhrase;
    const char* keyName;
    uint32_t keyNameLength;
    uint8_t keySource;
    const char* keyRingFile;
    const char* targetKeyRingFile;
    int16_t modulusBits;
    int16_t subgroupBits;
    unsigned char* output;
    uint32_t outputLength;
} SCryptParam;

// keySource values.
enum {
    HV_KEY_FROM_RING = 0,
    HV_KEY_FROM_DATA = 1,
    HV_KEY_HELD = 2,
};

// The vendor record; the caller sets size to 428.
typedef struct SCryptVendorInfo {
    uint32_t size;
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint32_t reserved1;
    char description[80];
    uint32_t reserved2;
    uint32_t enterpriseNumber;
    char company[80];
    char enterpriseOid[80];
    char webAddress[80];
    char mailAddress[80];
    uint32_t reserved3;
} SCryptVendorInfo;

// One entry of a key ring listing; free the list with HvCryptFreeKeyList.
typedef struct SCryptKeyInfo {
    struct SCryptKeyInfo* next;
    char* name;
    uint32_t nameLength;
    uint8_t flags;
    int keyBits;
    uint8_t privateMarker;
} SCryptKeyInfo;

SEALBOX2_API int HvCryptCreate(uint32_t type, uint32_t parameter, uint32_t reserved,
                               HvCryptHandle* out);
SEALBOX2_API int HvCryptDestroy(HvCryptHandle handle);
SEALBOX2_API int HvCryptEncrypt(HvCryptHandle handle, SCryptParam* block);
SEALBOX2_API int HvCryptDecrypt(HvCryptHandle handle, SCryptParam* block);
SEALBOX2_API int HvCryptKeygen(HvCryptHandle handle, SCryptParam* block);
SEALBOX2_API int HvCryptCopyKey(HvCryptHandle handle, SCryptParam* block);
SEALBOX2_API int HvCryptRemoveKey(HvCryptHandle handle, SCryptParam* block);
SEALBOX2_API int HvCryptKeysInfo(HvCryptHandle handle, const char* keyRingFile,
                                 SCryptKeyInfo** out);
SEALBOX2_API int HvCryptFreeKeyList(HvCryptHandle handle, SCryptKeyInfo* list);
SEALBOX2_API int HvCryptGetPRandBytes(HvCryptHandle handle, int count, unsigned char** out);
SEALBOX2_API uint32_t HvCryptGetLastError(void);
SEALBOX2_API char* HvCryptGetErrorDescription(int code, char* buffer, int size);
SEALBOX2_API int HvCryptFreeDescriptor(void** buffer);
SEALBOX2_API int HvCryptGetVendorInfo(SCryptVendorInfo* record);

#ifdef __cplusplus
}
#endif
