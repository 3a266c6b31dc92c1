// The queue behind alertd32's UDP socket and the thread that fills it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alertd32/traplink.h"
#include "captured.h"
#include "trapqueue.h"

using namespace alertd32;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> Packet(size_t n, uint32_t seq) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seq * 31 + i);
    return p;
}

bool Put(TrapQueue& q, const std::vector<uint8_t>& p) {
    uint8_t* at = q.Reserve(p.size());
    if (at == nullptr)
        return false;
    if (!p.empty())
        std::memcpy(at, p.data(), p.size());
    return true;
}

} // namespace

// Packets of mixed sizes go round the block many times, the reader lagging
// by a varying amount: each comes out whole and in order, and a packet is
// refused (counted) exactly when the unread ones leave no room for it.
TEST(TrapQueue, KeepsOrderAcrossTheWrapAndCountsWhatDoesNotFit) {
    TrapQueue q(4096);
    const size_t sizes[] = {0, 1, 7, 8, 56, 197, 600, 1500, 3000, 4088};
    std::vector<std::vector<uint8_t>> unread;
    uint64_t pos = q.ReadPos();
    unsigned long long refused = 0;
    size_t used = 0; // bytes the unread packets take
    for (uint32_t seq = 0; seq < 4000; ++seq) {
        const size_t n = sizes[(seq * 7) % std::size(sizes)];
        const auto p = Packet(n, seq);
        const size_t need = (8 + n + 7) & ~size_t{7};
        const bool put = Put(q, p);
        if (put) {
            EXPECT_LE(used + need, 4096u) << seq;
            unread.push_back(p);
            used += need;
        } else {
            ++refused;
            // Refused only when no room is left for it, the end of the
            // block it may have to skip (less than itself) counted.
            EXPECT_GT(used + 2 * need, 4096u) << seq;
        }
        EXPECT_EQ(refused, q.Dropped());
        const bool woke = q.Publish();
        EXPECT_EQ(put && unread.size() == 1, woke) << seq;
        // Read a few (none every fifth turn, so the block fills up).
        const size_t take = seq % 5 == 0 ? 0 : seq % 3 + 1;
        for (size_t k = 0; k < take && !unread.empty(); ++k) {
            size_t len = 0;
            const uint8_t* got = q.Next(&pos, &len);
            ASSERT_NE(nullptr, got) << seq;
            ASSERT_EQ(unread.front().size(), len) << seq;
            if (len > 0) {
                ASSERT_EQ(0, std::memcmp(unread.front().data(), got, len)) << seq;
            }
            used -= (8 + len + 7) & ~size_t{7};
            unread.erase(unread.begin());
            q.Release(pos);
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, 4000u);
    // Larger than the block: never taken.
    EXPECT_EQ(nullptr, q.Reserve(4096));
}

namespace {

using alertd32test::SeqOf;
std::vector<uint8_t> Trap(uint32_t seq) {
    return alertd32test::CapturedTrap(seq);
}

struct Udp {
    int in = -1, out = -1;
    uint16_t port = 0;
    Udp() {
        in = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int rcv = 1 << 20;
        setsockopt(in, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(in, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(in, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Udp() {
        close(in);
        close(out);
    }
    void Send(const std::vector<uint8_t>& d) const { (void)!send(out, d.data(), d.size(), 0); }
};

// Packets published and not yet read, from pos on.
std::vector<uint32_t> Waiting(TrapQueue& q, uint64_t pos) {
    std::vector<uint32_t> seqs;
    size_t len = 0;
    while (const uint8_t* p = q.Next(&pos, &len))
        seqs.push_back(SeqOf(p));
    return seqs;
}

} // namespace

// The dispatcher does not read: the queue takes the first packets it has
// room for, in order, and counts the rest; the thread still ends at once
// with the queue full; and once read, the queue takes packets again.
TEST(DatagramDrain, FullQueueDropsAreCountedAndItStopsWhenFull) {
    Udp udp;
    const auto trap = Trap(0);
    ASSERT_GT(trap.size(), 100u);
    const size_t record = (8 + kTrapHeaderSize + trap.size() + 7) & ~size_t{7};
    const size_t fits = 10;
    uint8_t local[16];
    MakeWinSockAddrIPv4(local, htonl(INADDR_LOOPBACK), htons(udp.port));
    DatagramDrain drain(udp.in, local, fits * record);
    ASSERT_TRUE(drain.Start());

    constexpr uint32_t kSent = 40;
    for (uint32_t i = 0; i < kSent; ++i)
        udp.Send(Trap(i));
    // Taken when every datagram is in the queue or counted as dropped.
    const auto end = Clock::now() + std::chrono::seconds(30);
    std::vector<uint32_t> seqs;
    while (Clock::now() < end) {
        seqs = Waiting(drain.Queue(), drain.Queue().ReadPos());
        if (seqs.size() + drain.Queue().Dropped() >= kSent)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(fits, seqs.size());
    EXPECT_EQ(kSent - fits, drain.Queue().Dropped());
    for (uint32_t i = 0; i < fits; ++i)
        EXPECT_EQ(i, seqs[i]);
    pollfd p{drain.WakeFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 30000)); // the reader is told (just after)
    drain.Ack();

    // Each packet is the trap packet for its datagram.
    uint64_t pos = drain.Queue().ReadPos();
    size_t len = 0;
    const uint8_t* first = drain.Queue().Next(&pos, &len);
    ASSERT_NE(nullptr, first);
    uint32_t n = 0;
    ASSERT_TRUE(CheckTrapPacket(first, len, &n));
    EXPECT_EQ(trap.size(), n);
    EXPECT_EQ(0, std::memcmp(first + kTrapHeaderSize + 22, trap.data() + 22, trap.size() - 22));
    EXPECT_EQ(0, std::memcmp(first + 32, local, 16));

    // Read them all: the next datagram gets in, and wakes the reader again.
    while (drain.Queue().Next(&pos, &len) != nullptr) {
    }
    drain.Queue().Release(pos);
    udp.Send(Trap(1000));
    p.revents = 0;
    ASSERT_EQ(1, poll(&p, 1, 30000));
    seqs = Waiting(drain.Queue(), pos);
    ASSERT_EQ(1u, seqs.size());
    EXPECT_EQ(1000u, seqs[0]);

    // Full again, then stopped while a flood goes on.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const auto d = Trap(7);
        while (flooding)
            udp.Send(d);
    });
    const auto full = Clock::now() + std::chrono::seconds(30);
    while (drain.Queue().Dropped() < kSent && Clock::now() < full)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(drain.Queue().Dropped(), kSent - fits);
    drain.Stop();
    flooding = false;
    flood.join();
    drain.Stop(); // twice is harmless
}
