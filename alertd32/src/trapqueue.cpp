/*
 * Moves datagrams from a UDP socket to the dispatching loop through a single-writer, single-reader
 * ring of bytes. The drain thread receives a batch, reserves room for each packet, builds it in
 * place and publishes the batch with one store; the loop walks the packets with Next and gives the
 * space back with Release. Positions are running byte counts, reduced modulo the capacity just to
 * address memory, so their differences are the bytes in use. Start must succeed before the wake
 * descriptor is usable, and Stop joins the thread.
 */
#include "trapqueue.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alertd32/traplink.h"

namespace alertd32 {

namespace {

// Stands where a size would; Reserve refuses a packet of this size, so the two can't be confused.
constexpr uint32_t kWrapMark = 0xFFFFFFFFu;
constexpr size_t kRecordHead = 8; // u32 size, 4 unused: packets stay 8-aligned

size_t Align8(size_t n) {
    return (n + 7) & ~size_t{7};
}

} // namespace

TrapQueue::TrapQueue(size_t capacity)
    : m_capacity(Align8(capacity < 64 ? 64 : capacity)),
      // Not cleared: only the pages used are touched.
      m_data(new uint8_t[m_capacity]) {}

// A packet is never split across the end. With capacity 64, 48 bytes reserved and n = 20, need is
// 32 but tail is 16, so total is 48: it fits once the reader has released 32, and the packet then
// starts at offset 0.
uint8_t* TrapQueue::Reserve(size_t n) {
    const size_t need = Align8(kRecordHead + n);
    const size_t at = static_cast<size_t>(m_reserved % m_capacity);
    const size_t tail = m_capacity - at;
    const size_t total = need > tail ? tail + need : need;
    // Pairs with the store in Release, so bytes are reused only after the reader is done with
    // them.
    const uint64_t read = m_read.load(std::memory_order_acquire);
    if (n > UINT32_MAX - 1 || need > m_capacity || m_reserved + total - read > m_capacity) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // Positions and capacity are multiples of 8, so a tail has at least 8 bytes and the mark fits.
    if (need > tail) {
        // The packet goes whole at the start; the end is marked as skipped.
        std::memcpy(m_data.get() + at, &kWrapMark, 4);
        m_reserved += tail;
    }
    uint8_t* rec = m_data.get() + m_reserved % m_capacity;
    const uint32_t size = static_cast<uint32_t>(n);
    std::memcpy(rec, &size, 4);
    m_reserved += need;
    return rec + kRecordHead;
}

bool TrapQueue::Publish() {
    // Nothing was reserved since the last call, as when a whole batch was skipped or dropped.
    if (m_reserved == m_published)
        return false;
    const uint64_t before = m_published;
    m_published = m_reserved;
    // Both sides store their index, then load the other's (sequentially
    // consistent): either the reader sees this packet before it sleeps, or
    // this sees that it took everything and wakes it.
    m_write.store(m_published, std::memory_order_seq_cst);
    return m_read.load(std::memory_order_seq_cst) == before;
}

// Moves only the caller's position, so several packets can be gathered before one Release.
const uint8_t* TrapQueue::Next(uint64_t* pos, size_t* n) const {
    const uint64_t end = m_write.load(std::memory_order_seq_cst);
    if (*pos == end)
        return nullptr;
    size_t at = static_cast<size_t>(*pos % m_capacity);
    uint32_t size = 0;
    std::memcpy(&size, m_data.get() + at, 4);
    // The mark and the packet after it are published by the same store, so the end needs no second
    // check.
    if (size == kWrapMark) {
        *pos += m_capacity - at;
        at = 0;
        std::memcpy(&size, m_data.get(), 4);
    }
    *n = size;
    *pos += Align8(kRecordHead + size);
    return m_data.get() + at + kRecordHead;
}

DatagramDrain::DatagramDrain(int udp, const uint8_t local[16], size_t queueBytes)
    : m_udp(udp), m_queue(queueBytes) {
    std::memcpy(m_local, local, sizeof m_local);
}

DatagramDrain::~DatagramDrain() {
    // The thread must be joined before the descriptors it uses are closed.
    Stop();
    if (m_wake >= 0)
        close(m_wake);
    if (m_stop >= 0)
        close(m_stop);
}

bool DatagramDrain::Start() {
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0 || m_stop < 0)
        return false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void DatagramDrain::Stop() {
    if (!m_thread.joinable())
        return;
    // The flag stops a thread kept busy by traffic, the eventfd one asleep in poll.
    m_stopping.store(true, std::memory_order_relaxed);
    const uint64_t one = 1;
    (void)!write(m_stop, &one, sizeof one);
    m_thread.join();
}

// One read resets the counter however many wakes were added. Call it before looking at the queue,
// so that a later wake stays pending.
void DatagramDrain::Ack() {
    uint64_t n = 0;
    (void)!read(m_wake, &n, sizeof n);
}

void DatagramDrain::Run() {
    constexpr int kBatch = 64;
    constexpr size_t kSlot = kMaxDatagram + 1; // one more shows a datagram cut short
    // Only the pages used are touched.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBatch * kSlot]);
    mmsghdr in[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    for (;;) {
        // recvmmsg overwrites the address lengths and flags, so the headers are set afresh each
        // round.
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buf.get() + i * kSlot, kSlot};
            in[i] = {};
            in[i].msg_hdr.msg_iov = &iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int r = recvmmsg(m_udp, in, kBatch, MSG_DONTWAIT, nullptr);
        if (r <= 0) {
            if (r < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd p[2] = {{m_udp, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            // After an interrupted poll revents is still 0, so this simply tries again.
            continue;
        }
        for (int i = 0; i < r; ++i) {
            const size_t len = in[i].msg_len;
            if ((in[i].msg_hdr.msg_flags & MSG_TRUNC) || len > kMaxDatagram ||
                in[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || from[i].sin_family != AF_INET)
                continue;
            // The packet is built directly in the ring, unseen by the reader until Publish: 100
            // bytes of datagram reserve 156 and occupy 168.
            uint8_t* packet = m_queue.Reserve(kTrapHeaderSize + len);
            if (packet == nullptr)
                continue; // counted by the queue
            uint8_t src[16];
            MakeWinSockAddrIPv4(src, from[i].sin_addr.s_addr, from[i].sin_port);
            BuildTrapHeader(packet, src, m_local, static_cast<uint32_t>(len));
            std::memcpy(packet + kTrapHeaderSize, iov[i].iov_base, len);
        }
        if (m_queue.Publish()) {
            const uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
        }
        // A flood never lets the socket run dry: look for the stop here too.
        if (m_stopping.load(std::memory_order_relaxed))
            return;
    }
}

} // namespace alertd32
