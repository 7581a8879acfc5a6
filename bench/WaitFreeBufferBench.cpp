// Events per second through the collector-to-parser ring with one producer
// and one consumer thread, beside a well-known lock-free SPSC queue on the
// same event type and capacity. Both threads are pinned, the producer and
// the consumer each to a processor of its own (the same two for every
// ring), so that runs compare: left to the scheduler, the figures follow
// where the two threads happen to land.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/InterleavedRatio.h"
#include "tracers/krxptrace/ptrc_wait_free_buffer.h"

namespace {

constexpr uint64_t kEventsPerRound = 1 << 22;

// The first two processors the process may use: the consumer's and the
// producer's. Empty when there is only one.
std::vector<int> TwoProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return processors;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            processors.push_back(cpu);
        }
    }
    if (processors.size() < 2) {
        processors.clear();
    }
    return processors;
}

bool PinTo(pthread_t thread, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(thread, sizeof(one), &one) == 0;
}

// One round: kEventsPerRound events from a producer pinned to `producerCpu`
// to this thread, which is pinned already. False when they came out of order.
template <typename Ring>
bool TransferRound(Ring& ring, int producerCpu)
{
    std::thread producer([&ring, producerCpu] {
        if (!PinTo(pthread_self(), producerCpu)) {
            return;  // the consumer then waits for ever: never so on a machine with two processors
        }
        for (Event event = 0; event < kEventsPerRound;) {
            if (ring.push(event)) {
                ++event;
            }
        }
    });
    Event expected = 0;
    Event event = 0;
    bool inOrder = true;
    while (expected < kEventsPerRound) {
        if (ring.pop(event)) {
            inOrder &= event == expected;
            ++expected;
        }
    }
    producer.join();
    return inOrder;
}

// A ring on lines of its own, off the consumer's stack, so that neither ring
// shares a line with the other or with the benchmark's own variables.
template <typename Ring>
struct alignas(128) OnOwnLines {
    explicit OnOwnLines(uint32_t events) : ring(events) {}
    Ring ring;
};

// Pins this thread to the first of two processors for its lifetime.
class PinnedPair {
public:
    PinnedPair() : processors_(TwoProcessors())
    {
        pinned_ = !processors_.empty() && pthread_getaffinity_np(pthread_self(), sizeof(before_), &before_) == 0 &&
                  PinTo(pthread_self(), processors_[0]);
    }
    ~PinnedPair()
    {
        if (pinned_) {
            pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_);
        }
    }
    bool pinned() const { return pinned_; }
    int producer() const { return processors_[1]; }
    int consumer() const { return processors_[0]; }

private:
    std::vector<int> processors_;
    cpu_set_t before_{};
    bool pinned_ = false;
};

template <typename Ring>
void TransferEvents(benchmark::State& state)
{
    PinnedPair pair;
    if (!pair.pinned()) {
        state.SkipWithError("cannot pin the two threads to processors of their own");
        return;
    }
    const auto held = std::make_unique<OnOwnLines<Ring>>(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        if (!TransferRound(held->ring, pair.producer())) {
            state.SkipWithError("event out of order");
            break;
        }
    }
    state.counters["producer_cpu"] = pair.producer();
    state.counters["consumer_cpu"] = pair.consumer();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerRound));
}

// The two rings in turns, each repetition printed: boost's time over the
// ring's, which is the ring's throughput over boost's. Goal: at least 1.0 on
// the median and 0.8 on the minimum.
void RingAgainstBoost(benchmark::State& state)
{
    PinnedPair pair;
    if (!pair.pinned()) {
        state.SkipWithError("cannot pin the two threads to processors of their own");
        return;
    }
    const auto events = static_cast<uint32_t>(state.range(0));
    const auto ring = std::make_unique<OnOwnLines<WaitFreeBuffer<Event>>>(events);
    const auto queue = std::make_unique<OnOwnLines<boost::lockfree::spsc_queue<Event>>>(events);
    bool inOrder = true;
    const std::string name = "ring throughput / boost, " + std::to_string(events) + " events";
    ztk_bench::InterleavedRatio(
        state, name.c_str(), ztk_bench::Clock::kWall, 12, 1, [&] { inOrder &= TransferRound(queue->ring, pair.producer()); },
        [&] { inOrder &= TransferRound(ring->ring, pair.producer()); });
    if (!inOrder) {
        state.SkipWithError("event out of order");
    }
}

// A small ring keeps both sides on each other's heels; 131072 events is
// the ring of the default one-megabyte buffer.
BENCHMARK(RingAgainstBoost)->Arg(1024)->Arg(131072)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(TransferEvents, WaitFreeBuffer<Event>)
    ->Arg(1024)
    ->Arg(131072)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(TransferEvents, boost::lockfree::spsc_queue<Event>)
    ->Arg(1024)
    ->Arg(131072)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
