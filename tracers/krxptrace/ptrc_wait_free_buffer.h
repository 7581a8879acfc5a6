#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

// One raw trace event as the device delivered it (host byte order).
using Event = uint64_t;

// A fixed ring between exactly one producer thread and one consumer thread,
// without locks: each index is written by one side only, published with a
// release store and read by the other side with an acquire load, so an
// event is complete before the index that hands it over moves. One slot
// always stays empty, so the ring holds the requested number of events.
//
// Each side keeps its own index and its last look at the other side's on a
// cache line of its own, reloads the other side's index only when the ring
// looks full (producer) or empty (consumer), and on the hot path touches
// the shared lines only to publish its own index: a read of its published
// index would meet that line wherever the other side last polled it.
//
// Callers spin on push and pop, and a look at the other side's index takes
// its line away from the side that publishes there: each publication after
// it waits for the line to return. So the consumer, having caught up with
// its last look, pauses for about a line's round trip before it looks
// again: the producer gets further ahead, each look brings a run of events
// instead of one, and the consumer reads lines the producer has finished
// filling, where the two sides would otherwise pass the index line and the
// line being filled back and forth for every event. It never waits for the
// producer: after the pause it looks once and reports an empty ring if
// nothing came. The producer, finding the ring still full after its look,
// pauses once before it says so.
//
// No fence follows a publication: the release store leaves the store buffer
// as soon as it can, and a fence would only make this side wait for it.
template <typename T>
class WaitFreeBuffer {
public:
    // Throws std::length_error for 4294967295 events, which leave no
    // 32-bit capacity, and std::bad_alloc when the storage cannot be had.
    explicit WaitFreeBuffer(uint32_t events) : capacity(CapacityFor(events)), storage(new T[capacity]) {}
    virtual ~WaitFreeBuffer() = default;
    WaitFreeBuffer(const WaitFreeBuffer&) = delete;
    WaitFreeBuffer& operator=(const WaitFreeBuffer&) = delete;

    // Producer side. False, changing nothing, when the ring is full.
    bool push(const T& event)
    {
        const uint32_t write = producerWrite;
        const uint32_t next = write + 1 == capacity ? 0 : write + 1;
        if (next == producerSeenRead) {
            producerSeenRead = readIndex.load(std::memory_order_acquire);
            if (next == producerSeenRead) {
                CpuRelax();
                return false;
            }
        }
        storage[write] = event;
        producerWrite = next;
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    // Producer side: whether the next push would fail.
    bool full()
    {
        const uint32_t write = producerWrite;
        const uint32_t next = write + 1 == capacity ? 0 : write + 1;
        if (next == producerSeenRead) {
            producerSeenRead = readIndex.load(std::memory_order_acquire);
        }
        return next == producerSeenRead;
    }

    // Consumer side. False when the ring is empty; events leave in order.
    bool pop(T& out)
    {
        const uint32_t read = consumerRead;
        if (read == consumerSeenWrite) {
            for (int pause = 0; pause < kPausesBeforeALook; ++pause) {
                CpuRelax();
            }
            consumerSeenWrite = writeIndex.load(std::memory_order_acquire);
            if (read == consumerSeenWrite) {
                return false;
            }
        }
        out = storage[read];
        consumerRead = read + 1 == capacity ? 0 : read + 1;
        readIndex.store(consumerRead, std::memory_order_release);
        return true;
    }

    // Exact only while neither side moves (after the collection stopped).
    uint32_t count() const
    {
        const uint32_t write = writeIndex.load(std::memory_order_acquire);
        const uint32_t read = readIndex.load(std::memory_order_acquire);
        if (write == read) {
            return 0;
        }
        return write > read ? write - read : write + capacity - read;
    }

private:
    // Two lines: processors fetch lines in adjacent pairs, so a side's own
    // line next to the other side's index would still pull that index away.
    static constexpr size_t kFalseSharingRange = 128;

    // Half a microsecond or more on current processors: a line's round trip
    // between two cores that share no cache, or longer. The consumer pauses
    // once per run of events, when its last look is used up, so erring long
    // costs little but the latency of the next event.
    static constexpr int kPausesBeforeALook = 32;

    // The processor's spin-wait hint: a few tens of cycles, no system call.
    static void CpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static uint32_t CapacityFor(uint32_t events)
    {
        if (events == UINT32_MAX) {
            throw std::length_error("event ring of 4294967295 events has no 32-bit capacity");
        }
        return events + 1;
    }

    const uint32_t capacity;
    const std::unique_ptr<T[]> storage;

    alignas(kFalseSharingRange) std::atomic<uint32_t> readIndex{0};  // written by the consumer
    alignas(kFalseSharingRange) uint32_t consumerRead = 0;           // the consumer's alone: its index
    uint32_t consumerSeenWrite = 0;                          // and its last look at the producer's

    alignas(kFalseSharingRange) std::atomic<uint32_t> writeIndex{0};  // written by the producer
    alignas(kFalseSharingRange) uint32_t producerWrite = 0;           // the producer's alone: its index
    uint32_t producerSeenRead = 0;                            // and its last look at the consumer's
};
