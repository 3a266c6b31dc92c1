/*
 * Gives tests a disposable folder and byte-exact access to files and buffers. TempDir owns a
 * folder from construction to destruction, and ScopedConfigDir holds one while an environment
 * variable names it. The byte helpers work on plain vectors: ReadBytes and WriteBytes move whole
 * files, while U32At and PutU32 read and patch single numbers inside them.
 */
#pragma once
// Small helpers shared by the engine tests: a scratch folder, the settings
// store pointed at one, and whole-file reads and writes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace enginetest {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tvengine.XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself, so on success tmpl holds the real name. On
        // failure the path stays empty, which the destructor checks before deleting.
        m_path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        // With an error code, a file that can't be removed is ignored instead of throwing out of a
        // destructor.
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the same folder a second time, perhaps while the other object still uses
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    std::vector<std::string> Entries() const;

private:
    std::string m_path;
};

// Points the settings store at a scratch folder of the test's own while it
// lives.
class ScopedConfigDir {
public:
    ScopedConfigDir() {
        const char* old = getenv("HALVERN_CONFIG_DIR");
        m_old = old != nullptr ? old : "";
        setenv("HALVERN_CONFIG_DIR", m_dir.path().c_str(), 1);
    }
    ~ScopedConfigDir() {
        if (m_old.empty())
            unsetenv("HALVERN_CONFIG_DIR");
        else
            setenv("HALVERN_CONFIG_DIR", m_old.c_str(), 1);
    }
    ScopedConfigDir(const ScopedConfigDir&) = delete;
    ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;
    std::string SettingsFile() const { return m_dir / "tarnview/settings.conf"; }

private:
    // The destructor body runs before members are destroyed, so the variable stops naming this
    // folder before the folder is removed.
    TempDir m_dir;
    std::string m_old;
};

// The names in a folder, sorted.
inline std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order, so sorting lets a test compare against a fixed list. A folder
    // that can't be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> TempDir::Entries() const {
    return ListFolder(m_path);
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Lowest byte first: 04 03 02 01 reads as 0x01020304. at() throws if any of the four bytes lies
// past the end.
inline uint32_t U32At(const Bytes& b, size_t offset) {
    return static_cast<uint32_t>(b.at(offset)) | static_cast<uint32_t>(b.at(offset + 1)) << 8 |
           static_cast<uint32_t>(b.at(offset + 2)) << 16 |
           static_cast<uint32_t>(b.at(offset + 3)) << 24;
}

inline void PutU32(Bytes& b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace enginetest
