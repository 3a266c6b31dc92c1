// A key record handed over in memory (keySource 1) and a ciphertext, both of
// any bytes; then the same bytes through Blowfish ECB decryption. Every call
// ends with a code, never a crash.
#include <cstdlib>
#include <string>

#include "sealbox2/sealbox2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HvCryptHandle pk = [] {
        HvCryptHandle s = nullptr;
        HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &s);
        return s;
    }();
    static HvCryptHandle ecb = [] {
        HvCryptHandle s = nullptr;
        HvCryptCreate(HV_CRYPT_BLOWFISH, HV_BF_ECB, 0, &s);
        return s;
    }();
    if (size < 2 || size > 4096)
        return 0;
    // data[0] splits the rest into a record and a ciphertext.
    const size_t recordSize = std::min<size_t>(size - 1, data[0] * 4u);
    const uint8_t* record = data + 1;
    const uint8_t* cipher = record + recordSize;
    const size_t cipherSize = size - 1 - recordSize;
    const size_t nameLength = recordSize >= 3 ? std::min<size_t>(record[2], recordSize - 3) : 0;
    const std::string name =
        nameLength ? std::string(reinterpret_cast<const char*>(record) + 3, nameLength)
                   : std::string("k");
    SCryptParam b{};
    b.size = sizeof b;
    b.keySource = HV_KEY_FROM_DATA;
    b.keyData = record;
    b.keyDataLength = uint32_t(recordSize);
    b.keyName = name.data();
    b.keyNameLength = uint32_t(name.size());
    b.passPhrase = "fuzz";
    b.input = cipher;
    b.inputLength = uint32_t(cipherSize);
    for (auto op : {HvCryptDecrypt, HvCryptEncrypt}) {
        b.output = nullptr;
        if (op(pk, &b)) {
            void* out = b.output;
            HvCryptFreeDescriptor(&out);
        }
    }
    SCryptParam e{};
    e.size = sizeof e;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    e.keyData = key;
    e.keyDataLength = sizeof key;
    e.input = data;
    e.inputLength = uint32_t(size & ~size_t(7));
    if (HvCryptDecrypt(ecb, &e)) {
        void* out = e.output;
        HvCryptFreeDescriptor(&out);
    }
    return 0;
}
