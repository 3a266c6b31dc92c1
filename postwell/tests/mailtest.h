#pragma once
// Helpers of the postwell tests: a fixed clock, temporary folders and the
// check of a mail by Python's email package.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "postwell/mail.h"

namespace mailtest {

class FixedClock : public CMailClock {
public:
    FixedClock(time_t now, int32_t tick) : m_now(now), m_tick(tick) {}
    time_t Now() const override { return m_now; }
    int32_t TickMs() const override { return m_tick; }

private:
    time_t m_now;
    int32_t m_tick;
};

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/postwellXXXXXX";
        m_path = mkdtemp(t);
    }
    ~TempDir() { (void)!std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command and returns what it printed.
inline std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The mail checked by Python: the summary; part I's content lands in dir/partI.
inline std::string PythonCheck(const std::string& mail, const TempDir& dir) {
    WriteFile(dir / "mail.eml", mail);
    const char* data = std::getenv("POSTWELL_TEST_DATA");
    return Run("python3 '" + std::string(data ? data : ".") + "/mailcheck.py' '" +
               (dir / "mail.eml") + "' '" + dir.path() + "'");
}

// Header and body, with the dots a server strips taken off (what arrives).
inline std::string Received(CSMTPMsg& msg) {
    char* h = nullptr;
    char* b = nullptr;
    unsigned long hl = 0, bl = 0;
    std::string out;
    if (msg.GetHeader(h, hl))
        out.assign(h, hl);
    if (!msg.GetBody(b, bl))
        return out;
    bool lineStart = true;
    for (unsigned long i = 0; i < bl; ++i) {
        if (lineStart && b[i] == '.') {
            lineStart = false;
            continue;
        }
        out += b[i];
        lineStart = b[i] == '\n';
    }
    return out;
}

} // namespace mailtest
