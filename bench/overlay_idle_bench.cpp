// What the program costs with the overlays armed and nothing to show: the
// release program started headless, its CPU time (utime + stime of
// /proc/<pid>/stat and the exact run time of every thread's
// /proc/<pid>/task/<tid>/schedstat) and its wake-ups (voluntary context
// switches) over a quiet stretch, first with the overlays switched off as the
// scene document starts, then switched on through the protocol and waiting
// for a simulator (the overlay threads and the live observer they ask for
// running, no simulator on the machine). A thread that polls shows as
// wake-ups per second; a busy loop as a share of a core. ZV_IDLE_SECONDS sets
// each stretch (30 s). Each thread that woke more than once a second goes to
// standard error.
//
// Run it from the release build: build/release/bench/overlay_idle_bench.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "headless_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::bench::Headless;

// Start-up work (database, the first reconcile) and the arming settle well
// within this before a stretch is measured.
constexpr auto kOverlayIdleSettle = 10s;


struct OverlayIdleThread {
    std::string name;
    long long wakeups = 0;
    long long run_ns = 0;
};

std::map<std::string, OverlayIdleThread> overlay_idle_threads(pid_t pid) {
    std::map<std::string, OverlayIdleThread> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        OverlayIdleThread thread;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, thread.name);
        thread.wakeups = zv::bench::status_value_of(task.path() / "status", "voluntary_ctxt_switches").value_or(0);
        std::ifstream schedstat(task.path() / "schedstat");
        schedstat >> thread.run_ns;
        threads.emplace(task.path().filename().string(), std::move(thread));
    }
    return threads;
}

struct OverlayIdleStretch {
    double cpu_pct = 0;      // of one core, from utime + stime
    double run_pct = 0;      // the same from the exact run time
    double wakeups_per_s = 0;
};

OverlayIdleStretch measure_overlay_idle(pid_t pid, double seconds, const char* label) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto ticks_before = zv::bench::cpu_ticks(pid);
    const auto before = overlay_idle_threads(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto ticks_after = zv::bench::cpu_ticks(pid);
    const auto after = overlay_idle_threads(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    OverlayIdleStretch stretch;
    if (ticks_before && ticks_after) stretch.cpu_pct = 100.0 * static_cast<double>(*ticks_after - *ticks_before) / tick / wall;
    double run_ns = 0;
    double wakeups = 0;
    for (const auto& [tid, end] : after) {
        const auto found = before.find(tid);
        const double woke = static_cast<double>(end.wakeups - (found == before.end() ? 0 : found->second.wakeups));
        const double ran = static_cast<double>(end.run_ns - (found == before.end() ? 0 : found->second.run_ns));
        run_ns += ran;
        wakeups += woke;
        if (woke > wall) {
            std::fprintf(stderr, "  %-10s %-16s %-8s %7.1f wake-ups/s %8.3f ms/s\n", label, end.name.c_str(), tid.c_str(),
                         woke / wall, ran * 1e-6 / wall);
        }
    }
    stretch.run_pct = 100.0 * run_ns * 1e-9 / wall;
    stretch.wakeups_per_s = wakeups / wall;
    return stretch;
}

void BM_OverlaysArmedAndIdle(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("zv-overlay-idle-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* folder : {"data", "run", "Documents"}) fs::create_directories(root / folder);
    const double seconds = zv::bench::watched_seconds("ZV_IDLE_SECONDS", 30.0);

    for (auto _ : state) {
        Headless program(root);
        // The shell's first line is the window-shown event.
        if (program.pid() <= 0 || !program.await_output([](const std::string& out) { return out.contains('\n'); })) {
            state.SkipWithError("the program did not start");
            break;
        }
        std::this_thread::sleep_for(kOverlayIdleSettle);
        const OverlayIdleStretch off = measure_overlay_idle(program.pid(), seconds, "off");

        const auto on = program.call(
            1, R"({"id":1,"cmd":"change_overlay_scenes","args":{"expectedRevision":0,"actions":[{"type":"setEnabled","enabled":true}]}})");
        if (!on || !on->contains(R"("enabled":true)")) {
            state.SkipWithError(("change_overlay_scenes: " + on.value_or("no answer")).substr(0, 400).c_str());
            break;
        }
        std::this_thread::sleep_for(kOverlayIdleSettle);
        const auto status = program.call(2, R"({"id":2,"cmd":"get_overlay_runtime_status"})");
        if (!status || !status->contains(R"("armed":true)") || !status->contains(R"("state":"waitingForSim")")) {
            state.SkipWithError(("not armed: " + status.value_or("no answer")).substr(0, 400).c_str());
            break;
        }
        const OverlayIdleStretch armed = measure_overlay_idle(program.pid(), seconds, "armed");

        state.SetIterationTime(2 * seconds);
        state.counters["off_cpu_pct_of_core"] = off.cpu_pct;
        state.counters["off_run_pct_of_core"] = off.run_pct;
        state.counters["off_wakeups_per_s"] = off.wakeups_per_s;
        state.counters["armed_cpu_pct_of_core"] = armed.cpu_pct;
        state.counters["armed_run_pct_of_core"] = armed.run_pct;
        state.counters["armed_wakeups_per_s"] = armed.wakeups_per_s;
        state.counters["threads"] = static_cast<double>(zv::bench::status_value(program.pid(), "Threads").value_or(-1));
    }
    fs::remove_all(root);
}
BENCHMARK(BM_OverlaysArmedAndIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
