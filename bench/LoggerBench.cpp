// A log call on a hot path while logging is off must cost next to nothing:
// no message text composed, no location formatted.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

void BM_EmptyLoopBaseline(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_EmptyLoopBaseline);

void BM_DisabledLogCall(benchmark::State& state)
{
    unsetenv("ZTK_PRINT_LOG");
    ztk_core::Logger::DestroyInstance();
    int value = 0;
    for (auto _ : state) {
        ZTK_LOG_DEBUG("read word at 0x" + std::to_string(++value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_DisabledLogCall);

}  // namespace
