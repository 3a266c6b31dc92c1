// Asynchronous host look-ups: WSAAsyncGetHostByName/ByAddr run on a pool of
// two resolver threads; the result is packed into the caller's buffer as a
// hostent and a message tells the caller's window. A cancelled look-up writes
// nothing: the result is copied into the caller's buffer under the pool's
// lock, after checking that the task is still wanted.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base.h"
#include "platform/message.h"
#include "platform/winsock.h"

namespace plat::detail {
namespace {

constexpr int kResolverThreads = 2;

struct Task {
    uint64_t id;
    HWND hwnd;
    UINT msg;
    bool byAddr;
    std::string name;
    in_addr addr;
    char* buf;
    int buflen;
};

struct Resolver {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Task>> queue;
    // Tasks queued or running; a task leaves when done or cancelled.
    std::unordered_map<uint64_t, std::shared_ptr<Task>> live;
    uint64_t nextId = 0;
    int threads = 0;
};

Resolver& Pool() {
    static Resolver* r = new Resolver; // lives as long as the process, as its threads
    return *r;
}

// Packs a host entry into out (sized buflen) as it must look at dest: every
// pointer of the hostent points into dest. Returns the bytes needed.
size_t PackHostent(const hostent& he, char* out, size_t buflen, char* dest) {
    size_t aliases = 0, addrs = 0;
    while (he.h_aliases && he.h_aliases[aliases])
        ++aliases;
    while (he.h_addr_list && he.h_addr_list[addrs])
        ++addrs;
    const size_t addrLen = static_cast<size_t>(he.h_length);
    size_t need = sizeof(hostent) + (aliases + 1 + addrs + 1) * sizeof(char*) + addrs * addrLen;
    need += std::strlen(he.h_name ? he.h_name : "") + 1;
    for (size_t i = 0; i < aliases; ++i)
        need += std::strlen(he.h_aliases[i]) + 1;
    if (need > buflen)
        return need;

    auto* h = reinterpret_cast<hostent*>(out);
    size_t at = sizeof(hostent);
    char** aliasOut = reinterpret_cast<char**>(out + at);
    at += (aliases + 1) * sizeof(char*);
    char** addrOut = reinterpret_cast<char**>(out + at);
    at += (addrs + 1) * sizeof(char*);
    for (size_t i = 0; i < addrs; ++i) {
        std::memcpy(out + at, he.h_addr_list[i], addrLen);
        addrOut[i] = dest + at;
        at += addrLen;
    }
    addrOut[addrs] = nullptr;
    auto copyText = [&](const char* text) {
        const size_t n = std::strlen(text) + 1;
        std::memcpy(out + at, text, n);
        char* p = dest + at;
        at += n;
        return p;
    };
    h->h_name = copyText(he.h_name ? he.h_name : "");
    for (size_t i = 0; i < aliases; ++i)
        aliasOut[i] = copyText(he.h_aliases[i]);
    aliasOut[aliases] = nullptr;
    h->h_aliases = reinterpret_cast<char**>(dest + sizeof(hostent));
    h->h_addrtype = he.h_addrtype;
    h->h_length = he.h_length;
    h->h_addr_list =
        reinterpret_cast<char**>(dest + sizeof(hostent) + (aliases + 1) * sizeof(char*));
    return need;
}

// Looks the task up; the result goes into out (the caller's buffer size).
// Returns the Windows Sockets error and the length for the reply.
DWORD Resolve(const Task& t, std::vector<char>& out, size_t* length) {
    hostent he{};
    hostent* result = nullptr;
    int herr = 0;
    std::vector<char> scratch(2048);
    for (;;) {
        int r;
        if (t.byAddr)
            r = ::gethostbyaddr_r(&t.addr, sizeof t.addr, AF_INET, &he, scratch.data(),
                                  scratch.size(), &result, &herr);
        else
            r = ::gethostbyname_r(t.name.c_str(), &he, scratch.data(), scratch.size(), &result,
                                  &herr);
        if (r == ERANGE && scratch.size() < (1u << 20)) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        if (!result) {
            *length = 0;
            return r != 0 && r != ENOENT ? WsaErrorFromErrno(r) : WsaErrorFromHostErrno(herr);
        }
        break;
    }
    out.assign(static_cast<size_t>(t.buflen), 0);
    const size_t need = PackHostent(he, out.data(), out.size(), t.buf);
    *length = need;
    return need > out.size() ? WSAENOBUFS : 0;
}

void Work() {
    Resolver& pool = Pool();
    std::unique_lock lock(pool.mu);
    for (;;) {
        pool.cv.wait(lock, [&] { return !pool.queue.empty(); });
        std::shared_ptr<Task> task = std::move(pool.queue.front());
        pool.queue.pop_front();
        if (!pool.live.count(task->id))
            continue; // cancelled while queued
        lock.unlock();
        std::vector<char> packed;
        size_t length = 0;
        const DWORD error = Resolve(*task, packed, &length);
        lock.lock();
        if (pool.live.erase(task->id) == 0)
            continue; // cancelled meanwhile: its buffer may be gone
        if (error == 0)
            std::memcpy(task->buf, packed.data(), length);
        PostMessage(task->hwnd, task->msg, static_cast<WPARAM>(task->id),
                    WSAMAKEASYNCREPLY(static_cast<WORD>(length > 0xFFFF ? 0xFFFF : length),
                                      static_cast<WORD>(error)));
    }
}

HANDLE Start(std::shared_ptr<Task> task) {
    Resolver& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (pool.threads < kResolverThreads && pool.threads < static_cast<int>(pool.live.size()) + 1) {
        try {
            std::thread(Work).detach();
            ++pool.threads;
        } catch (...) {
            if (pool.threads == 0) {
                WSASetLastError(static_cast<int>(WSAENOBUFS));
                return nullptr;
            }
        }
    }
    // Odd numbers: never a kernel object's handle, never 0.
    const uint64_t id = (++pool.nextId << 1) | 1;
    task->id = id;
    pool.live.emplace(id, task);
    pool.queue.push_back(std::move(task));
    pool.cv.notify_one();
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
}

// A look-up that answers msg to the window in buf; null, with the error
// set, for a dead window or a buffer that cannot hold a hostent.
std::shared_ptr<Task> NewTask(HWND hwnd, UINT msg, char* buf, int buflen) {
    if (!IsWindow(hwnd)) {
        WSASetLastError(static_cast<int>(WSAEINVAL));
        return nullptr;
    }
    if (!buf || buflen <= 0 || reinterpret_cast<uintptr_t>(buf) % alignof(hostent) != 0) {
        WSASetLastError(static_cast<int>(WSAEFAULT));
        return nullptr;
    }
    auto task = std::make_shared<Task>();
    task->hwnd = hwnd;
    task->msg = msg;
    task->byAddr = false;
    task->buf = buf;
    task->buflen = buflen;
    return task;
}

} // namespace
} // namespace plat::detail

namespace plat {

using namespace detail;

HANDLE WSAAsyncGetHostByName(HWND hwnd, UINT wMsg, const char* name, char* buf, int buflen) {
    if (!name) {
        WSASetLastError(static_cast<int>(WSAEFAULT));
        return nullptr;
    }
    auto task = NewTask(hwnd, wMsg, buf, buflen);
    if (!task)
        return nullptr;
    task->name = name;
    return Start(std::move(task));
}

HANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT wMsg, const char* addr, int len, int type, char* buf,
                             int buflen) {
    if (!addr || len != static_cast<int>(sizeof(in_addr))) {
        WSASetLastError(static_cast<int>(WSAEFAULT));
        return nullptr;
    }
    if (type != AF_INET) {
        WSASetLastError(static_cast<int>(WSAEAFNOSUPPORT));
        return nullptr;
    }
    auto task = NewTask(hwnd, wMsg, buf, buflen);
    if (!task)
        return nullptr;
    task->byAddr = true;
    std::memcpy(&task->addr, addr, sizeof task->addr);
    return Start(std::move(task));
}

int WSACancelAsyncRequest(HANDLE task) {
    const uint64_t id = reinterpret_cast<uintptr_t>(task);
    Resolver& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (pool.live.erase(id) == 1)
        return 0;
    // Finished (its message is posted) or never known.
    WSASetLastError(static_cast<int>(id != 0 && (id & 1) && (id >> 1) <= pool.nextId ? WSAEALREADY
                                                                                     : WSAEINVAL));
    return SOCKET_ERROR;
}

} // namespace plat
