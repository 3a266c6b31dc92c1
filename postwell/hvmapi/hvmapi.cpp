// libhvmapi.so: the Simple MAPI provider of this system. Mail goes to the
// local mail transfer agent: the program named by the postwell setting
// "MailProgram" (default /usr/sbin/sendmail), started without a shell as
// "program -t -i" with the message on its standard input. Recipients go in
// the To header only, never as arguments (with -t, Debian's default agent
// drops the ones given there). Nothing the caller passes names the program.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/base.h"
#include "platform/export.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "postwell/mail.h"
#include "postwell/mapi.h"

namespace {

constexpr const char* kDefaultProgram = "/usr/sbin/sendmail";
constexpr plat::DWORD kRunLimitMs = 60000;

struct SSession {
    std::string program;
};

std::mutex g_mu;
std::set<SSession*> g_sessions;

bool IsSession(LHANDLE h) {
    std::lock_guard lock(g_mu);
    return g_sessions.count(reinterpret_cast<SSession*>(h)) != 0;
}

std::string MailProgram() {
    plat::HKEY key = nullptr;
    std::string program = kDefaultProgram;
    if (plat::RegOpenKeyEx(plat::HKEY_CURRENT_USER, "Software\\HALVERN\\postwell", 0,
                           plat::KEY_READ, &key) != 0)
        return program;
    char buffer[4096] = {};
    plat::DWORD type = 0;
    plat::DWORD size = sizeof buffer - 1;
    if (plat::RegQueryValueEx(key, "MailProgram", nullptr, &type,
                              reinterpret_cast<plat::BYTE*>(buffer), &size) == 0 &&
        type == plat::REG_SZ && buffer[0])
        program = buffer;
    plat::RegCloseKey(key);
    return program;
}

// An absolute path to a regular file that we may execute.
bool Runnable(const std::string& path) {
    struct stat st;
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string SplitFolder(const std::string& path, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *name = path;
        return "";
    }
    *name = path.substr(slash + 1);
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Format's SMTP form made local: the stuffed dots go (as a server strips
// them) and lines end in LF, as a mail agent reads its input.
std::string LocalForm(const char* header, unsigned long headerLength, const char* body,
                      unsigned long bodyLength) {
    std::string out;
    out.reserve(headerLength + bodyLength);
    auto add = [&](const char* p, unsigned long n, bool unstuff) {
        bool lineStart = true;
        for (unsigned long i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '\r' && i + 1 < n && p[i + 1] == '\n')
                continue;
            if (lineStart && unstuff && c == '.') {
                lineStart = false;
                continue;
            }
            out += c;
            lineStart = c == '\n';
        }
    };
    add(header, headerLength, false);
    add(body, bodyLength, true);
    return out;
}

// Writes everything to the program's input by the deadline; false when it
// stops reading or the time runs out.
bool WriteAll(int fd, const std::string& data, uint64_t deadline) {
    // A program that ends without reading gives EPIPE here, not a signal
    // for the whole process.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const uint64_t now = plat::GetTickCount64();
        if (now >= deadline) {
            ok = false;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
        if (r < 0 && errno != EINTR) {
            ok = false;
            break;
        }
        if (r <= 0)
            continue;
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

MAPI_ULONG RunProgram(const std::string& program, const std::string& message) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return MAPI_E_FAILURE;
    plat::STARTUPINFO si{plat::STARTF_USESTDHANDLES, fds[0]};
    plat::PROCESS_INFORMATION pi{};
    const plat::BOOL started =
        plat::CreateProcess(program.c_str(), {"-t", "-i"}, 0, nullptr, &si, &pi);
    close(fds[0]);
    if (!started) {
        close(fds[1]);
        return MAPI_E_FAILURE;
    }
    const uint64_t deadline = plat::GetTickCount64() + kRunLimitMs;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const bool written = WriteAll(fds[1], message, deadline);
    close(fds[1]);
    const uint64_t now = plat::GetTickCount64();
    const plat::DWORD left = now < deadline ? static_cast<plat::DWORD>(deadline - now) : 0;
    MAPI_ULONG result = MAPI_E_FAILURE;
    if (plat::WaitForSingleObject(pi.hProcess, left) == plat::WAIT_OBJECT_0) {
        plat::DWORD code = 1;
        if (plat::GetExitCodeProcess(pi.hProcess, &code) && code == 0 && written)
            result = SUCCESS_SUCCESS;
    } else {
        kill(static_cast<pid_t>(pi.dwProcessId), SIGKILL); // not reaped yet: still ours
    }
    plat::CloseHandle(pi.hProcess);
    return result;
}

// Recipient addresses may carry the address type.
const char* Bare(const char* address) {
    return address && strncasecmp(address, "SMTP:", 5) == 0 ? address + 5 : address;
}

} // namespace

extern "C" {

HV_EXPORT MAPI_ULONG MAPILogon(uintptr_t, char*, char*, MAPI_ULONG, MAPI_ULONG,
                               LHANDLE* lplhSession) {
    if (!lplhSession)
        return MAPI_E_FAILURE;
    *lplhSession = 0;
    // The profile name and password select nothing here: the program is the
    // user's setting alone.
    std::string program = MailProgram();
    if (!Runnable(program))
        return MAPI_E_LOGIN_FAILURE;
    auto* session = new (std::nothrow) SSession{std::move(program)};
    if (!session)
        return MAPI_E_INSUFFICIENT_MEMORY;
    std::lock_guard lock(g_mu);
    g_sessions.insert(session);
    *lplhSession = reinterpret_cast<LHANDLE>(session);
    return SUCCESS_SUCCESS;
}

HV_EXPORT MAPI_ULONG MAPILogoff(LHANDLE lhSession, uintptr_t, MAPI_ULONG, MAPI_ULONG) {
    auto* session = reinterpret_cast<SSession*>(lhSession);
    {
        std::lock_guard lock(g_mu);
        if (!g_sessions.erase(session))
            return MAPI_E_INVALID_SESSION;
    }
    delete session;
    return SUCCESS_SUCCESS;
}

HV_EXPORT MAPI_ULONG MAPISendMail(LHANDLE lhSession, uintptr_t, MapiMessage* m, MAPI_ULONG,
                                  MAPI_ULONG) {
    if (!IsSession(lhSession))
        return MAPI_E_INVALID_SESSION;
    if (!m)
        return MAPI_E_INVALID_MESSAGE;
    const std::string program = reinterpret_cast<SSession*>(lhSession)->program;

    CSMTPMsg msg;
    std::string from;
    if (m->lpOriginator && m->lpOriginator->lpszAddress)
        from = Bare(m->lpOriginator->lpszAddress);
    if (from.empty()) {
        // The agent's own idea of the user: login name at this host.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        const char* user = getenv("LOGNAME");
        from = std::string(user && *user ? user : "postwell") + "@" + (*host ? host : "localhost");
    }
    msg.SetFrom(from.c_str());
    if (m->nRecipCount == 0 || !m->lpRecips)
        return MAPI_E_INVALID_RECIPS;
    for (MAPI_ULONG i = 0; i < m->nRecipCount; ++i) {
        const char* address = Bare(m->lpRecips[i].lpszAddress);
        if (!CSMTPMsg::IsValidAddress(address))
            return MAPI_E_INVALID_RECIPS;
        msg.AddRecipient(address, m->lpRecips[i].lpszName, CSimpleMsg::RT_TO);
    }
    msg.SetSubject(m->lpszSubject);
    msg.SetText(m->lpszNoteText);
    for (MAPI_ULONG i = 0; m->lpFiles && i < m->nFileCount; ++i) {
        const char* path = m->lpFiles[i].lpszPathName;
        if (!path || access(path, R_OK) != 0)
            return MAPI_E_ATTACHMENT_NOT_FOUND;
        std::string name;
        const std::string folder = SplitFolder(path, &name);
        msg.AttachFile(folder.c_str(), name.c_str());
    }
    if (msg.Format() != 1)
        return MAPI_E_FAILURE;
    char* header = nullptr;
    char* body = nullptr;
    unsigned long headerLength = 0, bodyLength = 0;
    if (!msg.GetHeader(header, headerLength) || !msg.GetBody(body, bodyLength))
        return MAPI_E_FAILURE;
    return RunProgram(program, LocalForm(header, headerLength, body, bodyLength));
}

} // extern "C"
