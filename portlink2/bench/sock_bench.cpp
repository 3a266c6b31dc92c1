// UDP datagrams per second and TCP throughput through CSock on loopback,
// beside a plain non-blocking epoll loop doing the same in the same run (the
// limit). Both sides keep the same window of data in flight, so that the
// loopback never drops a datagram.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <fcntl.h>
#include <thread>

#include "../tests/sock_harness.h"
#include "portlink2/sock.h"

using namespace portlink2_test;

namespace {

constexpr int kDatagram = 64;     // an SNMP request is about this size
constexpr int kBatch = 20000;     // datagrams per iteration
// The senders look at the window before each datagram, so at most 128 of them (8192 payload bytes)
// are under way at once.
constexpr uint64_t kWindow = 128; // datagrams in flight
constexpr size_t kChunk = 65536;  // bytes per TCP send
// One iteration sends 64 MiB as 1024 chunks of 64 KiB, and the 4 MiB window below holds 64 of
// those chunks.
constexpr size_t kStreamBatch = 64u << 20;
constexpr uint64_t kStreamWindow = 4u << 20;

// Network byte order, as SendTo and Connect take it; the unsigned char type selects their
// four-byte overloads rather than the text ones.
unsigned char kLoopback[4] = {127, 0, 0, 1};

// Counts what arrives.
class CountingSock : public CSock {
public:
    // Written by the callbacks on the socket's window thread and polled by the benchmark's thread,
    // hence atomic. For a stream, datagrams counts the reads delivered.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> datagrams{0};
    // A plain pointer, published by ready: read it only after ready has been seen true with
    // acquire order. This object owns the accepted socket.
    CountingSock* accepted = nullptr;
    std::atomic<bool> ready{false};
    ~CountingSock() override {
        // Destroy has to run here, while the overrides of this class still exist; in the base
        // destructor they would be gone already.
        Destroy();
        delete accepted;
    }
    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override {
        bytes.fetch_add(length, std::memory_order_relaxed);
        datagrams.fetch_add(1, std::memory_order_release);
        // The base frees a stream's malloc buffer, so leaving this call out would leak one buffer
        // for each read.
        return CSock::OnReadComplete(data, length, from);
    }
    bool OnAcceptNewSock(CSock*& sock) override {
        // The accepted end must count its bytes too, and the cast in OnAcceptComplete relies on
        // the object being of this class.
        sock = new CountingSock;
        return true;
    }
    bool OnAcceptComplete(CSock* sock) override {
        // Keeps the object instead of calling the base, which would delete it and so refuse the
        // connection.
        accepted = static_cast<CountingSock*>(sock);
        ready.store(true, std::memory_order_release);
        return true;
    }
};

// Waits until the counter reaches target, or gives up after a while (then
// reports the datagrams the loopback lost).
bool WaitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
    const plat::ULONGLONG end = plat::GetTickCount64() + 2000;
    // The clock is read only while the counter is short, so a target already reached returns true
    // at once, and otherwise the wait lasts about two seconds at most.
    while (counter.load(std::memory_order_acquire) < target) {
        if (plat::GetTickCount64() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Binding to port 0 lets the kernel choose a port; this reads back which one, in host order.
int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void BM_UdpCSock(benchmark::State& state) {
    // The loops are declared before the sockets, so the sockets are destroyed first and their
    // window threads outlive them.
    Loop rx, tx;
    CountingSock receiver, sender;
    int port = 0;
    rx.Call([&] {
        // Create makes the hidden window on the thread that calls it, so it goes through the loop
        // that will dispatch the socket's messages.
        receiver.Create(SOCK_DGRAM, 0, 0);
        receiver.GetLocalPort(port);
    });
    tx.Call([&] { sender.Create(SOCK_DGRAM, 0, 0); });
    const std::string payload(kDatagram, 'p');
    uint64_t sent = 0, lost = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // In flight is what was sent, less what arrived, less what was given up. With 500
            // sent, 372 received and none lost, that is 128 and the sender waits; one more arrival
            // makes it 127 and lets it go on.
            while (sent - receiver.datagrams.load(std::memory_order_acquire) - lost >= kWindow)
                std::this_thread::yield();
            sender.SendTo(payload.data(), payload.size(), kLoopback, port, 0);
            ++sent;
        }
        // The iteration ends only when its datagrams have arrived, so receiving is timed as well.
        // If 19990 of 20000 came, lost becomes 10; otherwise those ten would take up room in the
        // window for the rest of the run.
        if (!WaitFor(receiver.datagrams, sent - lost))
            lost = sent - receiver.datagrams.load();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["lost"] = static_cast<double>(lost);
    // Each socket is destroyed on its window's thread, so that no callback can start once the
    // destructors run on this one.
    rx.Call([&] { receiver.Destroy(); });
    tx.Call([&] { sender.Destroy(); });
}

// The limit: recvfrom until EAGAIN after each epoll_wait.
void BM_UdpEpoll(benchmark::State& state) {
    // Non-blocking, so that the reader's inner loop ends with EAGAIN instead of hanging in
    // recvfrom.
    const int rxFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ::bind(rxFd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    const sockaddr_in to = Loopback(LocalPort(rxFd));
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, rxFd, &ev);
        char buf[1600];
        while (!stop.load(std::memory_order_relaxed)) {
            epoll_event out[8];
            // The 100 ms limit lets the reader notice stop when no more data comes to wake it.
            if (::epoll_wait(ep, out, 8, 100) <= 0)
                continue;
            sockaddr_in from;
            socklen_t len = sizeof from;
            while (::recvfrom(rxFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) >=
                   0) {
                received.fetch_add(1, std::memory_order_release);
                // recvfrom overwrites len with the size of the address it stored, so it is set
                // afresh for the next call.
                len = sizeof from;
            }
        }
        ::close(ep);
    });
    const int txFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const std::string payload(kDatagram, 'p');
    uint64_t sent = 0, lost = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            while (sent - received.load(std::memory_order_acquire) - lost >= kWindow)
                std::this_thread::yield();
            ::sendto(txFd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++sent;
        }
        if (!WaitFor(received, sent - lost))
            lost = sent - received.load();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["lost"] = static_cast<double>(lost);
    // The reader has to end before rxFd is closed, as it may still be polling it.
    stop = true;
    reader.join();
    ::close(txFd);
    ::close(rxFd);
}

void BM_TcpCSock(benchmark::State& state) {
    Loop rx, tx;
    CountingSock server, client;
    int port = 0;
    rx.Call([&] {
        server.Create(SOCK_STREAM, 0, 0);
        server.GetLocalPort(port);
        server.Listen();
    });
    tx.Call([&] {
        client.Create(SOCK_STREAM, 0, 0);
        client.Connect(kLoopback, port);
    });
    // The connection is accepted on the rx loop's thread; until ready is set, server.accepted may
    // still be null.
    Eventually([&] { return server.ready.load(std::memory_order_acquire); });
    CountingSock* peer = server.accepted;
    const std::string chunk(kChunk, 's');
    uint64_t sent = 0;
    for (auto _ : state) {
        for (size_t done = 0; done < kStreamBatch; done += kChunk) {
            // Send copies what it has to queue, so this window also bounds the memory held in the
            // client's queue.
            while (sent - peer->bytes.load(std::memory_order_acquire) >= kStreamWindow)
                std::this_thread::yield();
            client.Send(chunk.data(), chunk.size(), 0);
            sent += kChunk;
        }
        WaitFor(peer->bytes, sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBatch));
    rx.Call([&] {
        server.Destroy();
        delete server.accepted; // on its own thread: no event of it can be under way
        // Cleared because the destructor of server deletes accepted as well.
        server.accepted = nullptr;
    });
    tx.Call([&] { client.Destroy(); });
}

// The limit: a non-blocking sender that waits in epoll when the socket is
// full, and a reader that reads until EAGAIN after each epoll_wait.
void BM_TcpEpoll(benchmark::State& state) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(lfd, 1);
    const sockaddr_in to = Loopback(LocalPort(lfd));
    const int txFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(txFd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    const int rxFd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::fcntl(txFd, F_SETFL, O_NONBLOCK);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, rxFd, &ev);
        std::string buf(kChunk, '\0');
        while (!stop.load(std::memory_order_relaxed)) {
            epoll_event out[8];
            if (::epoll_wait(ep, out, 8, 100) <= 0)
                continue;
            ssize_t n;
            // Ends at EAGAIN, or with 0 once the sender has closed.
            while ((n = ::recv(rxFd, buf.data(), buf.size(), 0)) > 0)
                received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
        ::close(ep);
    });
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, txFd, &ev);
    const std::string chunk(kChunk, 's');
    uint64_t sent = 0;
    for (auto _ : state) {
        for (size_t done = 0; done < kStreamBatch; done += kChunk) {
            while (sent - received.load(std::memory_order_acquire) >= kStreamWindow)
                std::this_thread::yield();
            size_t off = 0;
            while (off < kChunk) {
                // A full socket buffer may take only part of a chunk: if 40000 bytes leave, the
                // next call offers the other 25536. MSG_NOSIGNAL turns a broken connection into an
                // error instead of a SIGPIPE.
                const ssize_t n = ::send(txFd, chunk.data() + off, kChunk - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                } else {
                    epoll_event out;
                    ::epoll_wait(ep, &out, 1, 100);
                }
            }
            sent += kChunk;
        }
        WaitFor(received, sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBatch));
    stop = true;
    reader.join();
    ::close(ep);
    ::close(txFd);
    ::close(rxFd);
    ::close(lfd);
}

// Repeated in random order, so that a busy machine weighs on both sides alike;
// the ratios come from the medians.
BENCHMARK(BM_UdpCSock)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
// Real time is measured because much of the work runs on other threads, which the CPU time of the
// benchmark's own thread would miss.
BENCHMARK(BM_UdpEpoll)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_TcpCSock)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_TcpEpoll)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly();

// Prints each CSock figure as a share of its limit from the same run.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Picks the medians out of the aggregates, then passes all runs on to the normal console
    // output. The key is the bare function name, without the suffixes that the options add, so
    // main can look it up.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, so a flag given on the command line is parsed later and
    // wins.
    args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    // Every iteration moves the same amount: the time ratio is the inverse
    // of the throughput ratio.
    const std::pair<const char*, const char*> pairs[] = {{"BM_UdpCSock", "BM_UdpEpoll"},
                                                         {"BM_TcpCSock", "BM_TcpEpoll"}};
    for (const auto& [measured, limit] : pairs) {
        auto m = rec.medians.find(measured), l = rec.medians.find(limit);
        // A benchmark left out by a filter has no median, and its pair is then skipped. With
        // medians of 2.0 ms for CSock and 1.6 ms for the limit, the share printed is 0.80.
        if (m != rec.medians.end() && l != rec.medians.end() && m->second > 0)
            std::printf("throughput %s / %s = %.2f (medians)\n", measured, limit,
                        l->second / m->second);
    }
    benchmark::Shutdown();
    return 0;
}
