// Time from the start of the program to "Application setup complete": the
// real executable under --headless, its standard error read until that line,
// on an empty database and on one holding 10,000 stored sessions (each with
// its .ibt file row, 10 laps and 3 corners a lap). The databases are made
// with the storage layer before any timing; each iteration starts a new
// process against the same data folder and ends it through its input.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "storage/open.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10'000;
constexpr int kLapsPerSession = 10;
constexpr int kCornersPerLap = 3;

fs::path g_root;

fs::path data_home(bool seeded) { return g_root / (seeded ? "seeded" : "empty"); }

bool seed(const fs::path& folder, int sessions) {
    auto opened = zv::storage::open_local_database(folder);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return false;
    }
    auto lock = opened->lock();
    auto& c = *lock;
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
    return tx->commit().has_value();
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
    std::string program = ZV_APP_EXECUTABLE, headless = "--headless";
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

void BM_StartToSetupComplete(benchmark::State& state) {
    const fs::path home = data_home(state.range(0) != 0);
    for (auto _ : state) {
        const double seconds = seconds_to_setup_complete(home);
        if (seconds < 0) {
            state.SkipWithError("no \"Application setup complete\" line");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["sessions"] = state.range(0) != 0 ? kSessions : 0;
}
BENCHMARK(BM_StartToSetupComplete)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_root = fs::temp_directory_path() / ("startup_bench_" + std::to_string(::getpid()));
    fs::remove_all(g_root);
    const auto seeding = Clock::now();
    bool ready = true;
    for (const bool seeded : {false, true}) {
        const fs::path db_folder = data_home(seeded) / "com.zarnel.vodeviv";
        fs::create_directories(db_folder);
        fs::create_directories(data_home(seeded) / "run");
        ready = ready && seed(db_folder, seeded ? kSessions : 0);
    }
    std::fprintf(stderr, "databases made in %.1f s (not timed)\n",
                 std::chrono::duration<double>(Clock::now() - seeding).count());
    if (ready) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return ready ? 0 : 1;
}
