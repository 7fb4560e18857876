// Live inside the running program: the release program started headless with
// live on, a test simulator playing into its shared memory (iRacing: a 64-car
// field at 60 Hz; Le Mans Ultimate: the player's scripted session at 50 Hz),
// and every thread of the program watched from outside over a stretch
// (`ZV_LIVE_SECONDS`, 60 s): its CPU (utime + stime of
// /proc/<pid>/task/<tid>/stat) per frame played, as a share of the frame, and
// its wake-ups (voluntary context switches of /proc/<pid>/task/<tid>/status)
// per second, and the live-observer's preemptions (involuntary ones); beside
// them the exact time on a processor (/proc/<pid>/task/<tid>/schedstat).
// Then `get_live_analysis_blocks` is asked 20 times (`ZV_BLOCK_CALLS`), one
// after the other, and each answer timed from the request written to the
// answer line read; the longest answer's size is kept beside. Last, a thread
// of the bench on the same processors sleeps and wakes at the frame's period
// with no work between, once woken by another thread and once by its wait's
// end (`bare_wake_us`, its own CPU per wake), and the program's wake-ups a
// frame times each give the share of the frame that its threads' schedule
// costs on this machine before they do anything (`wake_floor_*`).
//
// Run it from the release build: build/release/bench/live_in_program_bench.
// Each thread's figures go to standard error.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "headless_program.hpp"
#include "platform/shared_memory.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/live_channel_writer.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/session_info_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::bench::Headless;

// Start-up work (the database's first queries on a pool of threads) and the
// first frames (session info parsed, the field seen) settle well within this
// before the stretch is measured.
constexpr auto kSettle = 15s;
constexpr int kCars = 64;

int block_calls() {
    if (const char* text = std::getenv("ZV_BLOCK_CALLS")) {
        const int value = std::atoi(text);
        if (value > 0) return value;
    }
    return 20;
}

double live_seconds() {
    if (const char* text = std::getenv("ZV_LIVE_SECONDS")) {
        const double value = std::atof(text);
        if (value > 0.0) return value;
    }
    return 60.0;
}

// Laps of 90 s for the player's car and a field of 64 on track, every channel
// the reader binds, the simulator saying it ticks 60 times a second.
zv::test::IbtPieces iracing_field_recording() {
    zv::test::DrivePlan plan{.laps = 3, .lap_seconds = 90.0, .hz = 60.0};
    const std::vector<zv::test::LapRecord> records = zv::test::driven_laps(plan);
    zv::test::IbtWriter writer = zv::test::live_channel_writer();
    writer.set_session_info(zv::test::live_session_info_text(kCars));
    writer.set_overrides({.tick_rate = 60});
    auto pieces = zv::test::split_ibt(writer.bytes(records.size(), [&](std::size_t i, zv::test::IbtRow& row) {
        const zv::test::LapRecord& record = records[i];
        zv::test::set_lap_record(row, record);
        row.set("IsOnTrack", 1);
        row.set("IsReplayPlaying", 0);
        row.set("Speed", 50.0);
        row.set("SessionUniqueID", 5);
        row.set("PlayerCarIdx", zv::test::kLiveSessionPlayerCar);
        row.set("PlayerTrackSurface", 3);
        for (std::int32_t car = 0; car < kCars; ++car) {
            double place = record.lap_dist_pct + static_cast<double>(car) / kCars;
            place -= static_cast<double>(static_cast<int>(place));
            row.set("CarIdxPosition", car + 1, car);
            row.set("CarIdxClassPosition", car + 1, car);
            row.set("CarIdxTrackSurface", 3, car);
            row.set("CarIdxLapDistPct", place, car);
            row.set("CarIdxLapCompleted", record.lap_completed, car);
            row.set("CarIdxLastLapTime", 92.5, car);
            row.set("CarIdxBestLapTime", 91.5, car);
            row.set("CarIdxEstTime", 40.0, car);
        }
    }));
    if (!pieces) std::abort();
    return std::move(*pieces);
}

// The processor time one sleep and wake costs a thread on this machine, with
// no work between: the floor under every thread of the program that wakes.
// A thread waits `count` times on a condition variable, as the program's
// threads do, and reads its own CPU clock around the waits: either each wait
// runs out at `period` (a timer wakes it), or another thread notifies it every
// `period` (as the simulator's event and the live frame's signal do).
enum class WakeBy { timer, notify };

double bare_wake_us(WakeBy by, std::chrono::microseconds period, int count) {
    std::mutex mutex;
    std::condition_variable woken;
    int notified = 0;
    double per_wake = 0.0;
    std::thread waiter([&] {
        const auto cpu_us = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
        };
        std::unique_lock lock(mutex);
        const double start = cpu_us();
        for (int seen = 0; seen < count;) {
            if (by == WakeBy::timer) {
                woken.wait_for(lock, period);
                ++seen;
            } else {
                woken.wait(lock, [&] { return notified != seen; });
                seen = notified;
            }
        }
        per_wake = (cpu_us() - start) / count;
    });
    if (by == WakeBy::notify) {
        for (int n = 0; n < count; ++n) {
            std::this_thread::sleep_for(period);
            {
                const std::scoped_lock lock(mutex);
                ++notified;
            }
            woken.notify_one();
        }
    }
    waiter.join();
    return per_wake;
}

struct ThreadSample {
    std::string name;
    long long ticks = 0;
    long long switches = 0;   // voluntary: the thread slept and was woken
    long long preempted = 0;  // involuntary: the scheduler took the processor
    long long run_ns = 0;     // time on a processor, exact (schedstat)
};

std::map<std::string, ThreadSample> sample_threads(pid_t pid) {
    std::map<std::string, ThreadSample> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadSample sample;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, sample.name);
        sample.ticks = zv::bench::cpu_ticks_of(task.path() / "stat").value_or(0);
        sample.switches = zv::bench::status_value_of(task.path() / "status", "voluntary_ctxt_switches").value_or(0);
        sample.preempted = zv::bench::status_value_of(task.path() / "status", "nonvoluntary_ctxt_switches").value_or(0);
        std::ifstream schedstat(task.path() / "schedstat");
        schedstat >> sample.run_ns;
        threads.emplace(task.path().filename().string(), std::move(sample));
    }
    return threads;
}

// What one source plays and how its frames are counted.
struct Simulator {
    virtual ~Simulator() = default;
    virtual std::uint64_t frames() const = 0;
};

struct IracingSimulator final : Simulator {
    IracingSimulator() {
        auto started = zv::test::IracingPlayer::start(iracing_field_recording(), {.hz = 60.0, .loop = true});
        if (!started) std::abort();
        player = std::move(*started);
    }
    std::uint64_t frames() const override { return player->rows_published(); }
    std::unique_ptr<zv::test::IracingPlayer> player;
};

struct LmuSimulator final : Simulator {
    LmuSimulator() {
        auto created = zv::test::LmuPlayer::create();
        if (!created) std::abort();
        player = std::make_unique<zv::test::LmuPlayer>(std::move(*created));
        thread = std::jthread([this](std::stop_token stop) {
            constexpr auto period = std::chrono::microseconds(20'000);
            const auto start = std::chrono::steady_clock::now();
            auto next = start;
            while (!stop.stop_requested()) {
                const double session_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (player->publish(session_s)) published.fetch_add(1);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~LmuSimulator() override {
        thread.request_stop();
        thread.join();
    }
    std::uint64_t frames() const override { return published.load(); }
    std::unique_ptr<zv::test::LmuPlayer> player;
    std::atomic<std::uint64_t> published{0};
    std::jthread thread;
};

void run_live(benchmark::State& state, bool lmu) {
    const fs::path root = fs::temp_directory_path() / ("zv-live-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* folder : {"data", "run", "Documents"}) fs::create_directories(root / folder);
    const std::string prefix = "zvlivebench-" + std::to_string(::getpid()) + "-";
    ::setenv(zv::platform::kSharedNamePrefixVariable, prefix.c_str(), 1);
    const double seconds = live_seconds();
    const double tick_s = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double frame_s = lmu ? 0.020 : 1.0 / 60.0;

    for (auto _ : state) {
        Headless program(root);
        if (program.pid() <= 0 || !program.await_output([](const std::string& out) { return out.contains('\n'); })) {
            state.SkipWithError("the program did not start");
            break;
        }
        std::unique_ptr<Simulator> simulator;
        if (lmu) {
            simulator = std::make_unique<LmuSimulator>();
            const auto moved = program.call(1, R"({"id":1,"cmd":"select_live_source","args":{"sim":"lmu"}})");
            if (!moved || !moved->contains("\"ok\"")) {
                state.SkipWithError(("select_live_source: " + moved.value_or("no answer")).c_str());
                break;
            }
        } else {
            simulator = std::make_unique<IracingSimulator>();
        }
        const auto on = program.call(2, R"({"id":2,"cmd":"set_live_enabled","args":{"enabled":true}})");
        if (!on || !on->contains("\"ok\"")) {
            state.SkipWithError(("set_live_enabled: " + on.value_or("no answer")).c_str());
            break;
        }
        std::this_thread::sleep_for(kSettle);
        const auto snapshot = program.call(3, R"({"id":3,"cmd":"get_live_snapshot"})");
        if (!snapshot || !snapshot->contains(R"("state":{"kind":"active"})")) {
            state.SkipWithError(("no live frame: " + snapshot.value_or("no answer")).substr(0, 400).c_str());
            break;
        }

        const auto before = sample_threads(program.pid());
        const std::uint64_t frames_before = simulator->frames();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto after = sample_threads(program.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double frames = static_cast<double>(simulator->frames() - frames_before);

        std::vector<double> latencies;
        std::size_t answer_bytes = 0;
        for (int n = 0; n < block_calls(); ++n) {
            const int id = 100 + n;
            const std::string request =
                R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_live_analysis_blocks"})";
            const auto asked = std::chrono::steady_clock::now();
            const auto answer = program.call(id, request);
            latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            if (!answer || !answer->contains("\"ok\"")) {
                state.SkipWithError(("get_live_analysis_blocks: " + answer.value_or("no answer")).substr(0, 400).c_str());
                break;
            }
            answer_bytes = std::max(answer_bytes, answer->size());
        }
        std::sort(latencies.begin(), latencies.end());

        double total_ticks = 0;
        double total_run_ns = 0;
        double total_switches = 0;
        double observer_ticks = 0;
        double observer_switches = 0;
        double observer_preempted = 0;
        for (const auto& [tid, end] : after) {
            const auto found = before.find(tid);
            const long long ticks = end.ticks - (found == before.end() ? 0 : found->second.ticks);
            const long long switches = end.switches - (found == before.end() ? 0 : found->second.switches);
            const long long preempted = end.preempted - (found == before.end() ? 0 : found->second.preempted);
            total_ticks += static_cast<double>(ticks);
            total_switches += static_cast<double>(switches);
            total_run_ns += static_cast<double>(end.run_ns - (found == before.end() ? 0 : found->second.run_ns));
            if (end.name == "live-observer") {
                observer_ticks += static_cast<double>(ticks);
                observer_switches += static_cast<double>(switches);
                observer_preempted += static_cast<double>(preempted);
            }
            const long long run_ns = end.run_ns - (found == before.end() ? 0 : found->second.run_ns);
            if (ticks > 0 || switches > seconds) {
                std::fprintf(stderr, "  %-16s %-8s %8.1f us/frame (%8.1f run) %7.1f wake-ups/s\n", end.name.c_str(),
                             tid.c_str(), 1e6 * static_cast<double>(ticks) * tick_s / frames,
                             static_cast<double>(run_ns) * 1e-3 / frames, static_cast<double>(switches) / wall);
            }
        }
        const double per_frame_us = 1e6 * total_ticks * tick_s / frames;
        state.SetIterationTime(wall);
        state.counters["frames_per_s"] = frames / wall;
        state.counters["cpu_us_per_frame"] = per_frame_us;
        state.counters["cpu_pct_of_frame"] = 100.0 * per_frame_us * 1e-6 / frame_s;
        // The same from the exact run time: utime + stime come in 10 ms ticks,
        // and a thread that wakes rarely is charged a whole tick for a moment.
        state.counters["run_us_per_frame"] = total_run_ns * 1e-3 / frames;
        state.counters["observer_us_per_frame"] = 1e6 * observer_ticks * tick_s / frames;
        state.counters["observer_wakeups_per_s"] = observer_switches / wall;
        state.counters["observer_preempted_per_s"] = observer_preempted / wall;
        // Every wake-up of the program's threads costs at least what a bare one
        // costs here: that share of the frame is the machine's, not the work's.
        // A notified wake costs less than one a timer ends: the floor lies between.
        const std::chrono::microseconds period(static_cast<long long>(frame_s * 1e6));
        const double notified_us = bare_wake_us(WakeBy::notify, period, 180);
        const double timed_us = bare_wake_us(WakeBy::timer, period, 180);
        state.counters["wakeups_per_s"] = total_switches / wall;
        state.counters["bare_wake_notified_us"] = notified_us;
        state.counters["bare_wake_timed_us"] = timed_us;
        state.counters["wake_floor_low_us_per_frame"] = total_switches / frames * notified_us;
        state.counters["wake_floor_high_us_per_frame"] = total_switches / frames * timed_us;
        if (!latencies.empty()) {
            state.counters["blocks_ms_median"] = latencies[latencies.size() / 2];
            state.counters["blocks_ms_max"] = latencies.back();
            state.counters["blocks_answer_bytes"] = static_cast<double>(answer_bytes);
        }
    }
    fs::remove_all(root);
}

void BM_LiveIracing64Cars60Hz(benchmark::State& state) { run_live(state, false); }
void BM_LiveLmu50Hz(benchmark::State& state) { run_live(state, true); }
BENCHMARK(BM_LiveIracing64Cars60Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveLmu50Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
