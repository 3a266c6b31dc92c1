#pragma once
// What the sealbox2 tests share: parameter blocks, hex, a scratch folder and
// a way to run an outside tool over bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sealbox2/sealbox2.h"

namespace sbtest {

using Bytes = std::vector<unsigned char>;

inline SCryptParam Block() {
    SCryptParam b{};
    b.size = sizeof(SCryptParam);
    return b;
}

inline Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

inline Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Takes the module's output out of a block and frees it.
inline Bytes TakeOutput(SCryptParam& b) {
    Bytes out(b.output, b.output + b.outputLength);
    void* p = b.output;
    HvCryptFreeDescriptor(&p);
    b.output = nullptr;
    b.outputLength = 0;
    return out;
}

// A fresh folder, removed with everything in it.
struct Scratch {
    Scratch() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sealbox2.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline void WriteBytes(const std::string& path, const Bytes& b) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

inline Bytes ReadBytes(const std::string& path) {
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
    fclose(f);
    return b;
}

// Runs a shell command with input on its standard input; its standard output.
inline Bytes RunTool(const std::string& command, const Bytes& input) {
    Scratch dir;
    WriteBytes(dir / "in", input);
    const std::string cmd = command + " < " + dir / "in" + " > " + dir / "out";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return ReadBytes(dir / "out");
}

} // namespace sbtest
