#pragma once

// What the processing benchmarks of both simulators share: a fresh database
// for every iteration, the timed loop around one job, and a child process
// that measures its own peak resident set.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/async.hpp"
#include "core/log.hpp"
#include "storage/open.hpp"

namespace zv::bench {

// The jobs log lines per file and warn about large files; only errors are
// kept so the report stays readable.
inline void log_errors_only() {
    core::log::Options quiet;
    quiet.filter = *core::log::parse_filter("error");
    core::log::init(std::move(quiet));
}

// A new folder of this run below the system temp folder.
inline std::filesystem::path scratch_folder(const std::string& program) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (program + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Databases in numbered folders below one folder. A folder is emptied before
// it is used, so a database a measuring child left behind is never reused.
class BenchDatabases {
public:
    explicit BenchDatabases(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::expected<storage::LocalDatabase, std::string> fresh() {
        const std::filesystem::path folder = current_folder(++serial_);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::create_directories(folder);
        auto db = storage::open_local_database(folder);
        if (!db) return std::unexpected(db.error().text());
        return std::move(*db);
    }

    // Removes the folder of the database `fresh` handed out last.
    void remove_last() {
        std::error_code ignored;
        std::filesystem::remove_all(current_folder(serial_), ignored);
    }

private:
    std::filesystem::path current_folder(int serial) const { return dir_ / ("db-" + std::to_string(serial)); }

    std::filesystem::path dir_;
    int serial_ = 0;
};

// Times `run(runtime, database)` on a fresh database per iteration; opening
// and removing the database are not timed. `record` sees each successful
// outcome; a failure ends the benchmark with its text. The job's work runs on
// the runtime's threads, so register the benchmark with real time.
template <typename Run, typename Record>
void time_processing_job(benchmark::State& state, BenchDatabases& databases, double hours_of_driving, Run run,
                         Record record) {
    core::async::Runtime runtime;
    for (auto _ : state) {
        state.PauseTiming();
        auto database = databases.fresh();
        if (!database) {
            state.SkipWithError(database.error().c_str());
            break;
        }
        state.ResumeTiming();
        const auto outcome = run(runtime, std::move(*database));
        state.PauseTiming();
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            break;
        }
        record(*outcome);
        databases.remove_last();
        state.ResumeTiming();
    }
    state.counters["s_per_hour"] = benchmark::Counter(
        hours_of_driving, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `work` in a child process and gives that child's own peak resident
// set, in KiB, sent back through a pipe. Call it before any runtime thread
// exists in this process, so the child starts with only the thread that
// forked it.
template <typename Work>
std::expected<long, std::string> child_peak_kib(Work work) {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected("fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        const bool done = work();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const long peak = usage.ru_maxrss;
        const bool sent = ::write(fds[1], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
        ::_exit(done && sent ? 0 : 1);
    }
    ::close(fds[1]);
    long peak = 0;
    const bool received = ::read(fds[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !received) {
        return std::unexpected("child process failed");
    }
    return peak;
}

}  // namespace zv::bench
