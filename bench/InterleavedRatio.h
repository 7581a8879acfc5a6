#pragma once

// A candidate judged against a baseline measured in the same run: the two
// are timed in turns, repetition by repetition, so that both meet the same
// machine, and every repetition's ratio is printed. One median can hide two
// modes; the whole row cannot.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

namespace ztk_bench {

// Wall time, or the calling thread's processor time: work done on one
// thread alone is judged by the latter, which other load cannot stretch.
enum class Clock { kWall, kThreadCpu };

struct RatioFigures {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline double Now(Clock clock)
{
    timespec now{};
    clock_gettime(clock == Clock::kWall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds that `work` takes for `rounds` calls.
inline double SecondsFor(Clock clock, int rounds, const std::function<void()>& work)
{
    const double start = Now(clock);
    for (int round = 0; round < rounds; ++round) {
        work();
    }
    return Now(clock) - start;
}

// Candidate time over baseline time for each of `repetitions` turns (which of
// the two goes first alternates), printed under `name`; the figures go into
// the benchmark's counters as well.
inline RatioFigures InterleavedRatio(benchmark::State& state, const char* name, Clock clock, int repetitions,
                                     int rounds, const std::function<void()>& candidate,
                                     const std::function<void()>& baseline)
{
    std::vector<double> ratios;
    for (auto _ : state) {
        candidate();  // warm both before the first turn
        baseline();
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            double candidateSeconds;
            double baselineSeconds;
            if (repetition % 2 == 0) {
                candidateSeconds = SecondsFor(clock, rounds, candidate);
                baselineSeconds = SecondsFor(clock, rounds, baseline);
            } else {
                baselineSeconds = SecondsFor(clock, rounds, baseline);
                candidateSeconds = SecondsFor(clock, rounds, candidate);
            }
            ratios.push_back(candidateSeconds / baselineSeconds);
        }
    }
    std::printf("%s: per repetition:", name);
    for (double ratio : ratios) {
        std::printf(" %.2f", ratio);
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    RatioFigures figures;
    if (!sorted.empty()) {
        figures = {sorted.front(), sorted[sorted.size() / 2], sorted.back()};
    }
    std::printf("\n%s: min %.2f median %.2f max %.2f\n", name, figures.min, figures.median, figures.max);
    state.counters["ratio_min"] = figures.min;
    state.counters["ratio_median"] = figures.median;
    state.counters["ratio_max"] = figures.max;
    return figures;
}

}  // namespace ztk_bench
