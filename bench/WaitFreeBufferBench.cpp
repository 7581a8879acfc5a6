// Events per second through the collector-to-parser ring with one producer
// and one consumer thread, beside a well-known lock-free SPSC queue on the
// same event type and capacity.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <cstdint>
#include <thread>

#include "tracers/krxptrace/ptrc_wait_free_buffer.h"

namespace {

constexpr uint64_t kEventsPerRound = 1 << 22;

template <typename Ring>
void TransferEvents(benchmark::State& state)
{
    Ring ring(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread producer([&ring] {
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
