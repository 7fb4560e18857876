// Time from the start of the program to "Application setup complete": the
// real executable under --headless, its standard error read until that line,
// on an empty database and on ones holding 1,000, 10,000 and 100,000 stored
// sessions (each with its .ibt file row, 10 laps and 3 corners a lap). Each
// size is started twice: after a clean quit (the foreign-key check left to
// the background) and with the running marker a killed run leaves (the whole
// check at the start, as every start did before). The databases are made
// with the storage layer before any timing; each iteration starts a new
// process against the same data folder and ends it through its input.
//
// Beside it, in this process, the passes the start runs over stored data,
// each on its own on the same databases: the open (with and without the
// whole check), the recovery of interrupted files and the unlinking of
// refused braking zones.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "storage/uploads/corner_snapshot_passes.hpp"
#include "storage/recordings/interrupted_files.hpp"
#include "storage/open.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {0, 1'000, 10'000, 100'000};
constexpr int kLapsPerSession = 10;
constexpr int kCornersPerLap = 3;

fs::path g_root;

fs::path data_home(int sessions) { return g_root / std::to_string(sessions); }
fs::path data_folder(int sessions) { return data_home(sessions) / "com.zarnel.vodeviv"; }

// What a run that did not end with the orderly quit leaves behind.
void leave_running_marker(int sessions) {
    std::FILE* marker = std::fopen((data_folder(sessions) / zv::storage::kRunningMarkerName).c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
}
void clear_running_marker(int sessions) { fs::remove(data_folder(sessions) / zv::storage::kRunningMarkerName); }

bool seed(const fs::path& folder, int sessions) {
    auto opened = zv::storage::open_local_database(folder);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return false;
    }
    std::optional<zv::storage::LocalDatabase::Lock> lock = opened->lock();
    auto& c = **lock;
    auto tx = zv::storage::Transaction::begin(c);
    if (!tx) return false;
    for (int s = 0; s < sessions; ++s) {
        const std::string session = zv::core::new_uuid_v4().to_string();
        const std::string started = "2025-01-01T10:00:00+00:00";
        if (!c.execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim) "
                       "VALUES (?1, 'Spa', 'GT3', 'Practice', ?2, ?2, 'iracing')",
                       session, started)) {
            return false;
        }
        if (!c.execute("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
                       "discovered_at, created_at, updated_at, session_id) VALUES (?1, ?2, ?3, 100, ?4, 'ready', ?4, "
                       "?4, ?4, ?5)",
                       zv::core::new_uuid_v4().to_string(), "/t/" + session + ".ibt", session + ".ibt", started,
                       session)) {
            return false;
        }
        for (int l = 0; l < kLapsPerSession; ++l) {
            const std::string lap = zv::core::new_uuid_v4().to_string();
            if (!c.execute("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                           "created_at) VALUES (?1, ?2, ?3, 90000, '{}', '[]', ?4)",
                           lap, session, l + 1, started)) {
                return false;
            }
            for (int k = 0; k < kCornersPerLap; ++k) {
                if (!c.execute("INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, "
                               "start_dist, end_dist, created_at) VALUES (?1, ?2, ?3, ?4, 'medium', ?5, ?6, ?7)",
                               zv::core::new_uuid_v4().to_string(), session, lap, k, 0.3 * k, 0.3 * k + 0.1,
                               started)) {
                    return false;
                }
            }
        }
    }
    if (!tx->commit()) return false;
    lock = {};
    return opened->close().has_value();
}

// Starts the program on `home` and returns the time until its setup line;
// negative when the line never came.
double seconds_to_setup_complete(const fs::path& home) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("XDG_") && !entry.starts_with("HOME=") && !entry.starts_with("ZARNEL_LOG=")) {
            env.push_back(entry);
        }
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("HOME=" + (home / "home").string());  // no Documents folder: no watcher starts reading
    env.push_back("ZARNEL_LOG=info");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // ZV_STARTUP_BENCH_PROGRAM: another build of the program, for a before and after.
    const char* other = std::getenv("ZV_STARTUP_BENCH_PROGRAM");
    std::string program = other != nullptr ? other : ZV_APP_EXECUTABLE, headless = "--headless";
    char* argv[] = {program.data(), headless.data(), nullptr};

    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    double seconds = -1;
    if (spawned == 0) {
        std::string seen;
        char chunk[4096];
        const auto deadline = start + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(err[0], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
            if (seen.find("Application setup complete") != std::string::npos) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
        }
    }
    ::close(in[1]);  // the end of input ends the program
    if (pid > 0) {
        // Drain what it still writes so that it never blocks on a full pipe.
        char chunk[4096];
        while (::read(err[0], chunk, sizeof chunk) > 0) {
        }
        ::waitpid(pid, nullptr, 0);
    }
    ::close(err[0]);
    return seconds;
}

// range(0): sessions; range(1): 1 when the last run left its running marker.
void BM_StartToSetupComplete(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    const bool unclean = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (unclean) {
            leave_running_marker(sessions);
        } else {
            clear_running_marker(sessions);
        }
        state.ResumeTiming();
        const double seconds = seconds_to_setup_complete(data_home(sessions));
        if (seconds < 0) {
            state.SkipWithError("no \"Application setup complete\" line");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["sessions"] = sessions;
}
BENCHMARK(BM_StartToSetupComplete)
    ->ArgsProduct({{0, 1'000, 10'000, 100'000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One pass of the start on its own; range(0): the pass, range(1): sessions.
enum Pass : int {
    open_check_left = 0,
    open_check_whole = 1,
    recover_files = 2,
    unbind_zones = 3,       // the whole unlinking pass in one lock hold
    unbind_zones_page = 4,  // its first page, one lock hold of the start's paged run
};

void BM_StartPass(benchmark::State& state) {
    const auto pass = static_cast<Pass>(state.range(0));
    const int sessions = static_cast<int>(state.range(1));
    const fs::path folder = data_folder(sessions);
    for (auto _ : state) {
        state.PauseTiming();
        if (pass == open_check_whole) {
            leave_running_marker(sessions);
        } else {
            clear_running_marker(sessions);
        }
        std::optional<zv::storage::LocalDatabase> database;
        if (pass != open_check_left && pass != open_check_whole) {
            auto opened = zv::storage::open_local_database(folder);
            if (!opened) {
                state.SkipWithError(opened.error().text().c_str());
                break;
            }
            database = std::move(*opened);
        }
        state.ResumeTiming();
        bool ok = true;
        switch (pass) {
            case open_check_left:
            case open_check_whole: {
                auto opened = zv::storage::open_local_database(folder);
                ok = opened.has_value();
                if (ok) database = std::move(*opened);
                break;
            }
            case recover_files: ok = zv::storage::recover_interrupted_files(*database->lock()).has_value(); break;
            case unbind_zones: ok = zv::storage::unbind_refused_braking_zones(*database->lock()).has_value(); break;
            case unbind_zones_page:
                ok = zv::storage::unbind_refused_braking_zones_after(*database->lock(), 0, zv::storage::kUnbindPageCorners).has_value();
                break;
        }
        state.PauseTiming();
        if (database) (void)database->close();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the pass failed");
            break;
        }
    }
    state.counters["sessions"] = sessions;
}
BENCHMARK(BM_StartPass)
    ->ArgsProduct({{open_check_left, open_check_whole, recover_files, unbind_zones, unbind_zones_page},
                   {1'000, 10'000, 100'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ZV_STARTUP_BENCH_DIR keeps the databases in that folder between runs (they
// take minutes to make); without it they go to the temp folder and are removed.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* kept = std::getenv("ZV_STARTUP_BENCH_DIR");
    g_root = kept != nullptr ? fs::path(kept) : fs::temp_directory_path() / ("startup_bench_" + std::to_string(::getpid()));
    if (kept == nullptr) fs::remove_all(g_root);
    const auto seeding = Clock::now();
    bool ready = true;
    for (const int sessions : kSizes) {
        if (fs::exists(data_folder(sessions) / zv::storage::kDatabaseFileName)) continue;
        fs::create_directories(data_folder(sessions));
        fs::create_directories(data_home(sessions) / "run");
        ready = ready && seed(data_folder(sessions), sessions);
        if (!ready) fs::remove_all(data_home(sessions));
    }
    std::fprintf(stderr, "databases ready in %.1f s (not timed)\n",
                 std::chrono::duration<double>(Clock::now() - seeding).count());
    if (ready) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (kept == nullptr) fs::remove_all(g_root);
    return ready ? 0 : 1;
}
