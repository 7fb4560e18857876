// What a running live-observer thread costs while no simulator runs: the
// runtime with a source that answers "no simulator" on every read (as both
// simulators' sources do while the game is closed), watched from outside for
// a quiet stretch: the thread's wake-ups (its context switches in
// /proc/self/task/<tid>/status), its rounds, and its CPU time (utime + stime
// of /proc/self/task/<tid>/stat, 10 ms ticks). ZV_IDLE_SECONDS sets the
// stretch (60 s).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "live/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// The length of the quiet stretch in seconds. atof gives 0 for text that is no number, so "abc",
// "0" and "-5" all fall through to 60, while "0.5" gives half a second.
double idle_seconds() {
    if (const char* text = std::getenv("ZV_IDLE_SECONDS")) {
        const double value = std::atof(text);
        if (value > 0.0) return value;
    }
    return 60.0;
}

// Stands for a closed game: each read returns at once with the waiting code and no payload. It
// keeps only a reference to the counter, so the factory that owns the counter must outlive every
// source it opens.
class NoSimulator final : public zv::live::LiveSource {
public:
    explicit NoSimulator(std::atomic<std::uint64_t>& reads) : reads_(reads) {}
    zv::live::SimulatorKind kind() const override { return zv::live::SimulatorKind::iracing; }
    zv::live::LiveReadResult read_next(std::uint64_t) override {
        // Relaxed order is enough, since the count publishes no other data to the thread that
        // reads it.
        reads_.fetch_add(1, std::memory_order_relaxed);
        return {zv::live::LiveReadCode::waiting_for_simulator, std::nullopt, std::nullopt};
    }
    bool pending() const override { return false; }
    void close() override {}

private:
    std::atomic<std::uint64_t>& reads_;
};

class NoSimulatorFactory final : public zv::live::LiveSourceFactory {
public:
    // Kept in the factory rather than in a source, so the count runs on if the source is closed
    // and another is opened.
    std::atomic<std::uint64_t> reads{0};
    std::unique_ptr<zv::live::LiveSource> open_live_source(zv::live::SimulatorKind) override {
        return std::make_unique<NoSimulator>(reads);
    }
};

// The task of this process whose name is `name`.
std::optional<std::string> task_named(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> found;
    // The scan does not stop at a match, so among threads of the same name the last one listed
    // wins. A thread that ends during the scan leaves an unreadable comm file and an empty text,
    // which does not match.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) found = tid;
    }
    ::closedir(dir);
    return found;
}

struct TaskFigures {
    std::uint64_t switches = 0;
    std::uint64_t cpu_ticks = 0;
};

// Both figures are totals since the thread started, so a caller takes two readings and subtracts
// them.
TaskFigures read_task(const std::string& tid) {
    TaskFigures figures;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
            // Voluntary and forced switches are summed. stoull skips the tab after the colon, so
            // values of 150 and 3 give 153.
            figures.switches += std::stoull(line.substr(colon + 1));
        }
    }
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are split only after the last ")" and the space behind it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off above.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) figures.cpu_ticks += std::stoull(field);  // utime, stime
    }
    return figures;
}

void BM_LiveObserverWithoutSimulator(benchmark::State& state) {
    const double seconds = idle_seconds();
    for (auto _ : state) {
        auto factory = std::make_shared<NoSimulatorFactory>();
        auto clock = std::make_shared<zv::core::SystemClock>();
        zv::live::LiveRuntimeParts parts;
        parts.source_factory = factory;
        parts.clock = clock;
        parts.live_clock = std::make_shared<zv::live::MonotonicLiveClock>(clock);
        zv::live::LiveRuntime runtime(std::move(parts));
        if (!runtime.spawn_live_worker()) {
            state.SkipWithError("the live-observer thread did not start");
            return;
        }
        std::this_thread::sleep_for(1s);  // the first rounds and the source's open
        const auto tid = task_named("live-observer");
        if (!tid) {
            state.SkipWithError("no live-observer thread");
            return;
        }
        // First reading, taken after the settling second so that start-up work stays out of the
        // differences.
        const TaskFigures before = read_task(*tid);
        const std::uint64_t reads_before = factory->reads.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const TaskFigures after = read_task(*tid);
        const std::uint64_t reads = factory->reads.load() - reads_before;
        // Stopped only after the second reading: the thread's /proc entry goes away with the
        // thread, and the shutdown's own wake-ups must not count.
        runtime.stop_live_worker();

        const double minutes = seconds / 60.0;
        state.counters["wakeups_per_min"] = static_cast<double>(after.switches - before.switches) / minutes;
        state.counters["rounds_per_min"] = static_cast<double>(reads) / minutes;
        // Ticks to milliseconds: 3 ticks at 100 per second are 30 ms, which over a 60 s stretch is
        // 0.05 % of a core.
        state.counters["cpu_ms"] = static_cast<double>(after.cpu_ticks - before.cpu_ticks) * 1000.0 /
                                   static_cast<double>(::sysconf(_SC_CLK_TCK));
        state.counters["cpu_pct_of_core"] =
            state.counters["cpu_ms"] / (seconds * 1000.0) * 100.0;
    }
}
// One iteration already lasts the whole stretch plus a second, so the count is fixed instead of
// left to the library.
BENCHMARK(BM_LiveObserverWithoutSimulator)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
