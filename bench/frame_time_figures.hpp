#pragma once

// Per-frame times of a benchmark loop, reported as counters: the mean, the
// median and the 99th percentile in nanoseconds under a name of the part.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

namespace zv::bench {

struct FrameTimeFigures {
    std::vector<double> ns;

    void add(std::chrono::nanoseconds d) { ns.push_back(static_cast<double>(d.count())); }
    void report(benchmark::State& state, const std::string& name) {
        if (ns.empty()) return;
        std::sort(ns.begin(), ns.end());
        const auto at = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]; };
        state.counters[name + "_mean_ns"] = std::accumulate(ns.begin(), ns.end(), 0.0) / static_cast<double>(ns.size());
        state.counters[name + "_p50_ns"] = at(0.50);
        state.counters[name + "_p99_ns"] = at(0.99);
    }
};

}  // namespace zv::bench
