// A key ring of any bytes: list it, look a key up, remove a key from a copy.
// Every call ends with a code, never a crash or a read past the file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "sealbox2/sealbox2.h"

namespace {

std::string ScratchDir() {
    char tmpl[] = "/tmp/sealbox2-fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    return tmpl;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = ScratchDir();
    static HvCryptHandle h = [] {
        HvCryptHandle s = nullptr;
        HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &s);
        return s;
    }();
    if (size < 1 || size > 8192)
        return 0;
    // The first byte chooses the wanted name's length; the name is the ring's
    // own third to last bytes when there are enough, else "k".
    const size_t nameLength = 1 + data[0] % 8;
    const uint8_t* ring = data + 1;
    const size_t ringSize = size - 1;
    const std::string path = dir + "/ring";
    Write(path, ring, ringSize);

    SCryptKeyInfo* list = nullptr;
    if (HvCryptKeysInfo(h, path.c_str(), &list))
        HvCryptFreeKeyList(h, list);

    const std::string name = ringSize >= 3 + nameLength
                                 ? std::string(reinterpret_cast<const char*>(ring) + 3, nameLength)
                                 : std::string("k");
    SCryptParam b{};
    b.size = sizeof b;
    b.keyName = name.data();
    b.keyNameLength = uint32_t(name.size());
    b.keyRingFile = path.c_str();
    b.passPhrase = "fuzz";
    b.keySource = HV_KEY_FROM_RING;
    const unsigned char m[4] = {2, 0, 0, 0};
    b.input = m;
    b.inputLength = sizeof m;
    if (HvCryptEncrypt(h, &b)) {
        void* out = b.output;
        HvCryptFreeDescriptor(&out);
    }
    const std::string target = dir + "/copy";
    b.targetKeyRingFile = target.c_str();
    HvCryptCopyKey(h, &b);
    unlink(target.c_str());
    HvCryptRemoveKey(h, &b);
    unlink(path.c_str());
    return 0;
}
