// The queue between alertd32's receiving thread and its dispatching loop:
// trap packets of any size, in the order they came, in one fixed block of
// memory. One thread writes, one reads; a packet that does not fit is
// dropped and counted, never waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace alertd32 {

class TrapQueue {
public:
    // capacity in bytes (rounded up to 8); each packet takes its size plus
    // 8, rounded up to 8.
    explicit TrapQueue(size_t capacity);
    TrapQueue(const TrapQueue&) = delete;
    TrapQueue& operator=(const TrapQueue&) = delete;

    // Writer: room for a packet of n bytes, to be filled before Publish;
    // nullptr when the queue is full (the packet is counted as dropped).
    uint8_t* Reserve(size_t n);
    // Writer: makes what was reserved visible to the reader. True when the
    // reader had taken everything before, so it may be asleep: wake it.
    bool Publish();

    // Reader: the packet at *pos (advancing *pos past it), or nullptr when
    // nothing more is published. The packet stays valid until released.
    const uint8_t* Next(uint64_t* pos, size_t* n) const;
    // Reader: frees everything before pos for the writer.
    void Release(uint64_t pos) { m_read.store(pos, std::memory_order_seq_cst); }
    uint64_t ReadPos() const { return m_read.load(std::memory_order_relaxed); }

    // Bytes published and not yet released.
    size_t Backlog() const {
        return static_cast<size_t>(m_write.load(std::memory_order_relaxed) -
                                   m_read.load(std::memory_order_relaxed));
    }
    unsigned long long Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    size_t Capacity() const { return m_capacity; }

private:
    const size_t m_capacity;
    std::unique_ptr<uint8_t[]> m_data;
    alignas(64) std::atomic<uint64_t> m_write{0}; // published end
    alignas(64) std::atomic<uint64_t> m_read{0};  // released start
    // The writer's own.
    alignas(64) uint64_t m_reserved = 0;
    uint64_t m_published = 0;
    std::atomic<unsigned long long> m_dropped{0};
};

// A thread that only reads a UDP socket into a TrapQueue, each datagram as a
// trap packet (the header built here), and wakes the dispatching loop
// through an eventfd when the queue was empty. Datagrams that the queue has
// no room for are dropped and counted, so the socket's own buffer never
// fills while the dispatcher is busy.
class DatagramDrain {
public:
    // udp: a non-blocking socket; local: the address put in each header.
    DatagramDrain(int udp, const uint8_t local[16], size_t queueBytes);
    ~DatagramDrain();
    DatagramDrain(const DatagramDrain&) = delete;
    DatagramDrain& operator=(const DatagramDrain&) = delete;

    bool Start();
    // Ends the thread (whatever the queue holds); safe to call twice.
    void Stop();

    TrapQueue& Queue() { return m_queue; }
    // Readable when the dispatching loop should look at the queue; Ack
    // clears it.
    int WakeFd() const { return m_wake; }
    void Ack();

private:
    void Run();

    int m_udp;
    uint8_t m_local[16];
    TrapQueue m_queue;
    int m_wake = -1;
    int m_stop = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace alertd32
