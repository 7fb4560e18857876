/*
 * Supplies the .ibt callbacks and error rules for the shared processing attempt.
 * process_registered_file fills a ProcessingAttempt with a file inspection, a wait for the writer
 * and the job, then hands it to files::run_processing_attempt. The wait runs through writer_wait
 * to retry_locked_file, which probes the file and uses is_locked_file_error to choose between
 * waiting and giving up. Job errors pass through job_failure, which job_report and
 * record_file_outcome share, so a failure is classified alike on both paths.
 */
#include "ibt/registered_file.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "files/file_outcome.hpp"
#include "files/paths.hpp"
#include "files/replies.hpp"
#include "files/transient_failure.hpp"
#include "ibt/file_replies.hpp"
#include "ibt/found_file.hpp"
#include "platform/file_holders.hpp"
#include "platform/file_probe.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using storage::TelemetryFileStatus;

using core::log::logger;

void log_line(Level level, std::string message) {
    core::log::event(logger<"ibt::watcher">(), level, message);
}

// Clamps instead of wrapping: where size_t has 64 bits, 5,000,000,000 becomes 4,294,967,295 rather
// than a small, plausible number.
std::uint32_t saturating_u32(std::size_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<void, telemetry::IoError> probe_file_readable(const fs::path& path) {
    const auto probe = platform::probe_file_readable(path);
    if (probe) return {};
    const int code = probe.error();
    // A held code is kept in the IoError under a text of its own, so is_locked_file_error can
    // recognise it later by value; other codes get the general errno translation.
    if (platform::is_held_code(code)) {
        return std::unexpected(telemetry::IoError{std::error_code(code, std::generic_category()),
                                                  fmt::format("held for writing by another process (os error {})",
                                                              code)});
    }
    return std::unexpected(telemetry::io_error_from_errno(code));
}

bool is_locked_file_error(const telemetry::IoError& error) {
    // An error that carries only text has no code to judge by and counts as not locked, so
    // retry_locked_file gives up on it at once.
    if (!error.code) return false;
    const int code = error.code.value();
    // POSIX lets EAGAIN and EWOULDBLOCK differ, so both are named although they are equal on
    // Linux.
    return platform::is_held_code(code) || code == EAGAIN || code == EWOULDBLOCK;
}

// Path and wait are taken by value because the coroutine suspends between attempts, when a
// caller's temporaries may be gone.
core::async::Task<std::expected<void, std::string>> retry_locked_file(fs::path path, files::LockedFileWait wait) {
    for (std::uint32_t attempt = 1; attempt <= files::kLockedFileAttempts; ++attempt) {
        const auto probe = probe_file_readable(path);
        if (probe) {
            if (attempt >= 2) {
                log_line(Level::debug,
                         fmt::format("File {} became accessible after {} attempts", files::path_text(path), attempt));
            }
            co_return std::expected<void, std::string>{};
        }
        // Waiting helps only against a lock. A file that does not exist, for instance, is reported
        // after the first probe.
        if (!is_locked_file_error(probe.error())) {
            co_return std::unexpected("Failed to open file: " + probe.error().message);
        }
        // Checked before the wait, so the last attempt is not followed by a useless delay: five
        // attempts have four waits of 2 s between them, 8 s in all.
        if (attempt == files::kLockedFileAttempts) {
            co_return std::unexpected(fmt::format("File is in use by another process (likely iRacing). It will be "
                                                  "processed when the session ends. Tried {} times.",
                                                  files::kLockedFileAttempts));
        }
        log_line(Level::info, fmt::format("File {} is locked (attempt {}/{}), retrying in {}ms...", files::path_text(path),
                                          attempt, files::kLockedFileAttempts, files::kLockedFileRetryDelay.count()));
        // With an empty wait function the attempts follow each other without a delay.
        if (wait) co_await wait(files::kLockedFileRetryDelay);
    }
    // Reached only if the number of attempts were zero, since the last round of the loop returns
    // on each of its paths.
    co_return std::unexpected(std::string("Max retries exceeded"));
}

std::optional<TelemetryFileStatus> record_file_outcome(storage::Connection& connection, std::string_view file_id,
                                                       const files::ProcessingError& error,
                                                       files::TelemetryFileRegistry& registry, const core::Clock& clock) {
    // job_failure supplies the text, the deferral and the outcome code, so a row recorded here is
    // treated like one whose failure came through job_report.
    return files::record_failed_attempt(connection, core::SimulatorKind::iracing, file_id, job_failure(error), registry,
                                        clock, logger<"ibt::watcher">());
}

// A transient failure is marked as counted, which lets the file be tried again up to a limit; a
// failure of another kind is final at its first occurrence.
files::JobFailure job_failure(const files::ProcessingError& error) {
    return files::JobFailure{error_message(error),
                             files::is_transient_failure(error) ? files::FailureDeferral::counted
                                                                : files::FailureDeferral::final_failure,
                             files::failure_outcome(error)};
}

// An empty second member marks success. A failed job fills both: the detail for the event and the
// failure for the row.
files::JobReport job_report(const IbtJobOutcome& outcome) {
    if (outcome) return files::JobReport{processing_complete_detail(*outcome), std::nullopt};
    return files::JobReport{files::processing_failed_detail(outcome.error()), job_failure(outcome.error())};
}

files::WriterWait writer_wait(files::LockedFileWait wait, std::shared_ptr<spdlog::logger> log, Level level) {
    // The captures live in this closure and not in the coroutine it starts, so the returned
    // WriterWait has to stay alive until the task has finished.
    return [wait = std::move(wait), log = std::move(log), level](
               const fs::path& path) -> core::async::Task<std::expected<void, std::string>> {
        auto readable = co_await retry_locked_file(path, wait);
        // Only logged here; the result is passed on unchanged, and the attempt decides what a file
        // still in use means.
        if (!readable) {
            core::log::event(log, level,
                             fmt::format("File {} is locked, deferring processing: {}", files::path_text(path),
                                         readable.error()));
        }
        co_return readable;
    };
}

// Registry and clock are stored as plain pointers, so their owners must outlive the attempt.
files::ProcessingAttempt processing_attempt(storage::LocalDatabase database, files::TelemetryFileRegistry* registry,
                                            const core::Clock* clock) {
    files::ProcessingAttempt attempt(core::SimulatorKind::iracing, std::move(database));
    attempt.registry = registry;
    attempt.clock = clock;
    attempt.outcome_log = logger<"ibt::watcher">();
    return attempt;
}

// The callbacks below refer to `state` and to the `path` parameter. Both references hold because
// the attempt is awaited before this coroutine ends; starting it without awaiting it would leave
// them dangling.
core::async::Task<void> process_registered_file(IbtWatcherState& state, fs::path path) {
    files::ProcessingAttempt attempt = processing_attempt(state.database, state.registry, state.clock);
    attempt.file = files::WatchedFile{
        path,
        [&state](const fs::path& at) -> std::expected<files::FileOnDisk, std::string> {
            // The disk is inspected first, without a connection. The inner callback keeps the
            // findings and writes the row once the attempt passes it a connection.
            auto found = inspect_ibt_file_unindexed(at, state.clock_or_system());
            if (!found) return std::unexpected(std::move(found.error().message));
            // Copied out first, because `found` is moved into the callback below.
            const std::uint64_t size = found->size_bytes;
            return files::FileOnDisk{size, [&state, found = std::move(*found)](storage::Connection& connection) {
                                         return register_found_file(connection, found, state.clock_or_system());
                                     }};
        },
        kMaxIbtFileBytes};
    attempt.events = state.app;
    attempt.wait_for_writer = writer_wait(state.locked_file_wait, logger<"ibt::watcher">(), Level::info);
    attempt.progress = &state.progress;
    attempt.failures_in_progress = true;
    attempt.log = logger<"ibt::watcher">();
    // An error of the job does not leave as an exception here: it comes back in `outcome`, is
    // logged, and reaches the attempt through job_report.
    attempt.job = [&state, &path](const files::AttemptFile& file,
                                  files::LapNoticeSender* laps) -> core::async::Task<files::JobReport> {
        log_line(Level::info, fmt::format("Processing IBT file: {}", file.path));
        // Named, not temporaries in the co_await: this compiler destroys those twice.
        IbtProcessingContext context{state.database, state.analysis};
        IbtProcessingRequest request{path, file.id, laps};
        auto outcome = co_await run_ibt_processing_job(std::move(context), std::move(request));
        if (outcome) {
            log_line(Level::info, fmt::format("Successfully processed IBT: {} laps from {} at {}",
                                              saturating_u32(outcome->laps_stored), outcome->session_facts.track_name,
                                              outcome->session_facts.car_name));
        } else {
            log_line(Level::warn, error_message(outcome.error()));
        }
        co_return job_report(outcome);
    };
    (void)co_await files::run_processing_attempt(std::move(attempt));
}

}  // namespace zv::ibt
