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
#include <thread>
#include <vector>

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

template <typename Ring>
void TransferEvents(benchmark::State& state)
{
    const std::vector<int> processors = TwoProcessors();
    cpu_set_t before;
    if (processors.empty() || pthread_getaffinity_np(pthread_self(), sizeof(before), &before) != 0 ||
        !PinTo(pthread_self(), processors[0])) {
        state.SkipWithError("cannot pin the two threads to processors of their own");
        return;
    }
    Ring ring(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread producer([&ring, cpu = processors[1]] {
            if (!PinTo(pthread_self(), cpu)) {
                return; // the consumer then waits for ever: never so on a machine with two processors
            }
            for (Event event = 0; event < kEventsPerRound;) {
                if (ring.push(event)) {
                    ++event;
                }
            }
        });
        Event expected = 0;
        Event event = 0;
        while (expected < kEventsPerRound) {
            if (ring.pop(event)) {
                if (event != expected) {
                    state.SkipWithError("event out of order");
                    break;
                }
                ++expected;
            }
        }
        producer.join();
    }
    pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    state.counters["producer_cpu"] = processors[1];
    state.counters["consumer_cpu"] = processors[0];
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerRound));
}

// A small ring keeps both sides on each other's heels; 131072 events is
// the ring of the default one-megabyte buffer.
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
