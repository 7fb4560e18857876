// What the program costs while it waits: the headless program with both
// folder watchers running on existing empty folders and nothing to do, its
// CPU time (utime + stime of /proc/<pid>/stat) over a quiet stretch and its
// resident memory (VmRSS of /proc/<pid>/status) at the end, and how often its
// threads wake (their context switches), in all and by thread name. Standard input
// stays open, as a shell keeps it. ZV_IDLE_SECONDS sets the stretch (60 s).
//
// Run it from the release build: build/release/bench/idle_cost_bench.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "headless_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::bench::Headless;
using zv::bench::cpu_ticks;
using zv::bench::status_value;

// Start-up work (database, scans of the empty folders, the first reconcile)
// settles well within this before the quiet stretch is measured.
constexpr auto kSettle = 10s;

double idle_seconds() { return zv::bench::watched_seconds("ZV_IDLE_SECONDS", 60.0); }

std::string settings_command(int id, std::string_view command, const fs::path& folder) {
    std::ostringstream out;
    out << R"({"id":)" << id << R"(,"cmd":")" << command << R"(","args":{"settings":{"autoProcessNewFiles":true,)"
        << R"("autoSyncAfterProcess":false,"telemetryPath":")" << folder.string()
        << R"(","hasSeenFileList":true,"installedAt":null,"autoSyncPaused":false}}})";
    return out.str();
}

// Context switches of each thread so far, by thread id, with the thread's
// name: each is a wake-up, so their growth while idle shows any thread that polls.
struct ThreadSwitches {
    std::string name;
    long long switches = 0;
};

std::map<std::string, ThreadSwitches> context_switches(pid_t pid) {
    std::map<std::string, ThreadSwitches> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadSwitches& thread = threads[task.path().filename().string()];
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, thread.name);
        std::ifstream in(task.path() / "status");
        std::string l;
        while (std::getline(in, l)) {
            if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:")) {
                thread.switches += std::atoll(l.c_str() + l.find(':') + 1);
            }
        }
    }
    return threads;
}

// The wake-ups between the two readings, summed by thread name (the kernel
// keeps 15 characters of it, so threads of one family share a name), with
// the total under "".
std::map<std::string, long long> wakeups_by_name(const std::map<std::string, ThreadSwitches>& before,
                                                 const std::map<std::string, ThreadSwitches>& after) {
    std::map<std::string, long long> by_name;
    for (const auto& [tid, thread] : after) {
        const auto earlier = before.find(tid);
        const long long grown = thread.switches - (earlier == before.end() ? 0 : earlier->second.switches);
        by_name[thread.name] += grown;
        by_name[""] += grown;
    }
    return by_name;
}

void BM_IdleWithBothWatchers(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("zv-idle-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* folder : {"data", "run", "Documents", "ibt", "lmu"}) fs::create_directories(root / folder);
    const double seconds = idle_seconds();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

    for (auto _ : state) {
        Headless program(root);
        // The shell's first line is the window-shown event.
        if (program.pid() <= 0 || !program.await_output([](const std::string& out) { return out.contains('\n'); })) {
            state.SkipWithError("the program did not start");
            break;
        }
        const auto ibt = program.call(1, settings_command(1, "set_ibt_settings", root / "ibt"));
        const auto lmu = program.call(2, settings_command(2, "set_lmu_settings", root / "lmu"));
        if (!ibt || ibt->find("\"ok\"") == std::string::npos || !lmu || lmu->find("\"ok\"") == std::string::npos) {
            state.SkipWithError(("settings refused: " + ibt.value_or("none") + " / " + lmu.value_or("none")).c_str());
            break;
        }
        std::this_thread::sleep_for(kSettle);

        const auto before = cpu_ticks(program.pid());
        const auto switches_before = context_switches(program.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto after = cpu_ticks(program.pid());
        const auto switches_after = context_switches(program.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!before || !after) {
            state.SkipWithError("the program ended while idle");
            break;
        }
        const double cpu_s = static_cast<double>(*after - *before) / tick;
        state.SetIterationTime(wall);
        state.counters["idle_s"] = wall;
        state.counters["cpu_ms"] = cpu_s * 1000.0;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu_s / wall;
        state.counters["rss_kib"] = static_cast<double>(status_value(program.pid(), "VmRSS").value_or(-1));
        state.counters["peak_rss_kib"] = static_cast<double>(status_value(program.pid(), "VmHWM").value_or(-1));
        for (const auto& [name, count] : wakeups_by_name(switches_before, switches_after)) {
            // Only the threads that woke at all.
            if (count > 0) {
                state.counters[name.empty() ? "wakeups_per_s" : "wakeups_per_s " + name] =
                    static_cast<double>(count) / wall;
            }
        }
        state.counters["threads"] = static_cast<double>(status_value(program.pid(), "Threads").value_or(-1));
    }
    fs::remove_all(root);
}
BENCHMARK(BM_IdleWithBothWatchers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
