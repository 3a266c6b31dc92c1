#pragma once
// Small helpers for the file, settings, module and process tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace systest {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hvplat-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Give back write access first, in case a test took it away.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// The build's folder of libraries, plug-ins and test helpers.
inline std::string TestBin() {
    const char* bin = getenv("HALVERN_TEST_BIN");
    return bin != nullptr ? bin : "";
}

inline std::string HelperPath() {
    return TestBin() + "/tests/platform_test_helper";
}

// Starts the helper without waiting.
inline pid_t StartHelper(const std::vector<std::string>& args) {
    std::vector<std::string> all{HelperPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Runs the helper with the arguments and waits; returns its exit status
// (128 + signal when killed).
inline int RunHelper(const std::vector<std::string>& args) {
    const pid_t pid = StartHelper(args);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (up to a generous deadline) until a file appears.
inline bool WaitForFile(const std::string& path, int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (Exists(path))
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace systest
