/*
 * Takes a telemetry file from its path on disk to a finished processing attempt.
 * process_lmu_file_at_path fills a files::ProcessingAttempt with callbacks that describe the file
 * and register its row, wait until it can be opened, and run the parse job;
 * files::run_processing_attempt then drives them. Job errors are sorted into final, counted and
 * uncounted failures by lmu_job_failure, which serves both the job's report and
 * record_lmu_file_outcome. The attempt borrows the registry, the clock and the watcher's progress
 * by pointer, so these have to outlive it.
 */
#include "lmu/file_processing.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/file_outcome.hpp"
#include "files/file_timestamps.hpp"
#include "files/replies.hpp"
#include "files/telemetry_folder.hpp"
#include "lmu/internal/engine.hpp"
#include "platform/file_probe.hpp"
#include "telemetry/parse_error.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/locked_file.hpp"
#include "files/paths.hpp"
#include "files/processing_activity.hpp"

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using storage::TelemetryFileStatus;

using core::log::logger;

void log_line(Level level, std::string message) {
    core::log::event(logger<"lmu::watcher">(), level, message);
}

// Compared with the whole text of an InvalidData error, so a message with anything added around it
// no longer counts as transient through this constant.
constexpr std::string_view kChronologySourceInvalid = "CHRONOLOGY_SOURCE_INVALID";

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Shifts a Unix-based time to the 1601 epoch and clamps what does not fit. The Unix epoch itself
// gives 116,444,736,000,000,000, and one second later gives 10,000,000 more.
std::uint64_t windows_file_time(core::WallTime wall) {
    const std::int64_t ticks = std::chrono::duration_cast<FileTimeTicks>(wall.time_since_epoch()).count();
    // Anything before 1601 would make a negative sum, which the unsigned cast would turn into a
    // huge, far-future time.
    if (ticks < -kFileTimeUnixOffset) return 0;
    // The limit is moved to the other side of the comparison because adding first could overflow a
    // signed integer, which is undefined behaviour.
    if (ticks > std::numeric_limits<std::int64_t>::max() - kFileTimeUnixOffset) {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return static_cast<std::uint64_t>(ticks + kFileTimeUnixOffset);
}

// Merges several lambdas into one visitor by inheriting from each and exposing all their call
// operators. For an equally good match a lambda with a concrete parameter type wins over a generic
// one, so a catch-all can sit beside the specific cases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Size and time come from two separate queries by path, so for a file still being written they can
// belong to slightly different moments. Both use the error_code overloads, which report a vanished
// or unreadable file as a value instead of throwing.
std::expected<LmuFileDescription, telemetry::IoError> describe_lmu_file(const fs::path& path,
                                                                        const core::Clock& clock) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));

    // The file clock has its own epoch and resolution, so the time goes through the system clock
    // before it is narrowed to the program's wall time.
    const auto wall =
        std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::file_clock::to_sys(modified));
    LmuFileDescription description;
    description.file_path = files::path_text(path);
    const fs::path name = path.filename();
    description.file_name = name.empty() ? std::string() : files::path_text(name);
    description.file_size_bytes = size;
    description.modified_ticks = windows_file_time(wall);
    // The comparison is strict, so a time of exactly the Unix epoch is replaced too. Only the text
    // changes: modified_ticks above keeps the real time, and the two fields can then disagree.
    const core::WallTime shown = wall > core::WallTime{} ? wall : clock.wall_now();
    description.file_modified_at = storage::rfc3339_text(std::chrono::floor<std::chrono::seconds>(shown));
    return description;
}

storage::Result<storage::FileRegistration> register_found_lmu_file(storage::Connection& connection,
                                                                  const LmuFileDescription& description,
                                                                  const core::Clock& clock) {
    // Storage takes a signed size. Clamping while the value is still unsigned keeps an enormous
    // size from turning negative in the cast.
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(description.file_size_bytes, std::numeric_limits<std::int64_t>::max()));
    auto registration = storage::register_lmu_file(connection, description.file_path, description.file_name, size,
                                                   description.file_modified_at, clock);
    if (!registration) return registration;
    // Tests the original size, not the clamped one, and lets a file of exactly the limit through.
    // A row in any other status is left alone, so finding a large file again does not overwrite a
    // result already recorded.
    if (description.file_size_bytes > kMaxLmuFileBytes &&
        registration->status == storage::file_status_text(TelemetryFileStatus::discovered)) {
        // Integer division rounds down: 314,572,800 bytes reads as 300 MB, and 209,715,201 bytes
        // as 200 MB.
        const std::string message = fmt::format("File too large: {} MB", description.file_size_bytes / 1'048'576);
        ZV_TRY(storage::record_lmu_file_status(connection, registration->id, false,
                                               TelemetryFileStatus::skipped_too_large, message, std::nullopt,
                                               clock));
    }
    return registration;
}

bool lmu_file_opens_now(const fs::path& path) {
    // A writer that the engine's own lock does not show (any process with the
    // file open for writing) still counts as the game recording.
    if (!platform::probe_file_readable(path)) return false;
    // The connection is a temporary that closes on return, so the answer holds only for this
    // moment. The job can still find the file locked afterwards, which is why FileLocked is a
    // transient error.
    return engine::Connection::open_read_only(path).has_value();
}

// Both parameters are taken by value because the coroutine keeps using them after it suspends,
// when a caller's temporaries may be gone. Five attempts have four pauses between them, so at 2 s
// each a locked file costs about 8 s plus the probes.
core::async::Task<bool> wait_for_lmu_file(fs::path path, files::LockedFileWait wait) {
    const std::string text = files::path_text(path);
    for (std::uint32_t attempt = 1; attempt <= files::kLockedFileAttempts; ++attempt) {
        if (lmu_file_opens_now(path)) {
            if (attempt >= 2) {
                log_line(Level::debug, fmt::format("LMU file {} became accessible after {} attempts", text, attempt));
            }
            co_return true;
        }
        // Leaves before the log line and the pause, since no probe would follow them.
        if (attempt == files::kLockedFileAttempts) break;
        log_line(Level::info, fmt::format("LMU file {} is locked (attempt {}/{}), retrying in {}ms...", text, attempt,
                                          files::kLockedFileAttempts, files::kLockedFileRetryDelay.count()));
        // With an empty wait the probes run back to back, without a delay.
        if (wait) co_await wait(files::kLockedFileRetryDelay);
    }
    co_return false;
}

// Lock and write-ahead-log errors are transient by their type; the cases that carry text are
// judged by that text. The generic lambda at the end also accepts any alternative added to the
// variant later and makes it final without a compile error, so a new transient case needs its own
// lambda.
bool is_transient_lmu_error(const LmuParseError& error) {
    return std::visit(Overloaded{
                          [](const FileLocked&) { return true; },
                          [](const WalActive&) { return true; },
                          [](const FileNotFound& e) { return is_transient_file_error(e.text); },
                          [](const DuckDb& e) { return is_transient_file_error(e.text); },
                          [](const InvalidData& e) {
                              return e.text == kChronologySourceInvalid || is_transient_file_error(e.text);
                          },
                          [](const DerivedPersistence&) { return false; },
                          // The seven telemetry parse cases.
                          [](const auto&) { return false; },
                      },
                      error);
}

files::JobFailure lmu_job_failure(const LmuParseError& error) {
    // WalActive has to be tested first: is_transient_lmu_error is true for it as well, and in the
    // other order a long recording would use up the file's counted retries.
    files::FailureDeferral deferral = files::FailureDeferral::final_failure;
    // The game still recording is never counted, however often it happens.
    if (std::holds_alternative<WalActive>(error)) {
        deferral = files::FailureDeferral::uncounted;
    } else if (is_transient_lmu_error(error)) {
        deferral = files::FailureDeferral::counted;
    }
    return files::JobFailure{error_message(error), deferral, failure_outcome(error)};
}

files::JobReport lmu_job_report(const LmuJobOutcome& outcome) {
    if (outcome) return files::JobReport{lmu_processing_complete_detail(*outcome), std::nullopt};
    return files::JobReport{lmu_processing_failed_detail(outcome.error()), lmu_job_failure(outcome.error())};
}

std::optional<TelemetryFileStatus> record_lmu_file_outcome(storage::Connection& connection, std::string_view file_id,
                                                           const LmuParseError& error,
                                                           files::TelemetryFileRegistry& registry,
                                                           const core::Clock& clock) {
    // Goes through the same classification as the job's report, so an error counts alike on either
    // path.
    return files::record_failed_attempt(connection, core::SimulatorKind::lmu, file_id, lmu_job_failure(error), registry,
                                        clock, logger<"lmu::watcher">());
}

files::ProcessingAttempt lmu_processing_attempt(const LmuFileServices& services, files::EventEmitter app) {
    files::ProcessingAttempt attempt(core::SimulatorKind::lmu, services.job.database);
    attempt.registry = services.registry;
    // clock() returns a reference to the context's clock or to the system clock, so this address
    // does not point at a temporary.
    attempt.clock = &services.clock();
    attempt.events = lmu_activity_emitter(std::move(app));
    attempt.activity = services.activity;
    attempt.outcome_log = logger<"lmu::watcher">();
    return attempt;
}

files::EventEmitter lmu_activity_emitter(files::EventEmitter app) {
    // Returns an empty emitter instead of a lambda around an empty one, so callers can still test
    // whether anyone is listening.
    if (!app) return {};
    return [app = std::move(app)](std::string_view event, const core::Json& payload) {
        // Only the shared file-activity name is swapped; other events keep their name, and
        // payloads pass through unchanged.
        app(event == files::kFileActivityEvent ? kLmuFileActivityEvent : event, payload);
    };
}

void emit_lmu_file_activity(const files::EventEmitter& app, std::string_view kind, std::string_view file_id,
                            std::string_view file_name, const std::optional<core::Json>& extra) {
    if (!app) return;
    files::emit_file_activity(lmu_activity_emitter(app), kind, file_id, file_name, extra);
}

core::Json lmu_processing_complete_detail(const LmuProcessResult& result) {
    std::vector<files::DetectedLap> laps;
    laps.reserve(result.lap_details.size());
    for (const LapDetail& lap : result.lap_details) {
        // Lap numbers come from the game's lap counter, which never runs below zero.
        laps.push_back(files::DetectedLap{static_cast<std::uint32_t>(std::max(lap.lap_number, 0)), lap.lap_time_ms,
                                        lap.track_coverage, lap.is_valid, lap.is_out_lap, lap.is_in_lap});
    }
    core::Json detail = core::Json::object();
    detail["sessionId"] = result.session_id;
    detail["trackName"] = result.track_name;
    detail["carName"] = result.car_name;
    detail["lapsProcessed"] = result.laps_processed;
    detail["lapDetails"] = files::detected_laps_to_json(laps);
    return detail;
}

core::Json lmu_processing_failed_detail(const LmuParseError& error) {
    core::Json detail = core::Json::object();
    detail["error"] = error_message(error);
    if (const auto parse = telemetry::as_parse_error(error)) {
        detail["errorCode"] = std::string(telemetry::parse_error_code(*parse));
        detail["i18nKey"] = std::string(telemetry::parse_error_i18n_key(*parse));
        detail["i18nParams"] = files::parse_error_context(*parse);
    } else {
        // Errors that are not parse errors still get these keys, as null, so the payload has the
        // same shape in both cases.
        detail["errorCode"] = nullptr;
        detail["i18nKey"] = nullptr;
        detail["i18nParams"] = nullptr;
    }
    return detail;
}

core::async::Task<void> process_lmu_file_at_path(LmuFileWatchState& state, fs::path path) {
    LmuFileServices& services = state.services;
    files::ProcessingAttempt attempt = lmu_processing_attempt(services, state.app);
    attempt.file = files::WatchedFile{
        path,
        [&services](const fs::path& at) -> std::expected<files::FileOnDisk, std::string> {
            // Runs when the attempt calls it, so size and time are read then and not when the
            // attempt is set up.
            auto description = describe_lmu_file(at, services.clock());
            if (!description) return std::unexpected(std::move(description.error().message));
            const std::uint64_t size = description->file_size_bytes;
            // The inner closure owns the description, so the row is registered from the same
            // snapshot whose size is reported here. The size was copied out earlier because the
            // description is moved.
            return files::FileOnDisk{size, [&services, description = std::move(*description)](
                                               storage::Connection& connection) {
                                         return register_found_lmu_file(connection, description, services.clock());
                                     }};
        },
        kMaxLmuFileBytes};
    // The watcher's events carry no lap notices.
    attempt.lap_notices = files::LapNotices::none;
    // The game may still be recording into it; a later event or the retry
    // drain picks it up again.
    attempt.wait_for_writer = [&services](const fs::path& at) -> core::async::Task<std::expected<void, std::string>> {
        // A coroutine lambda reads its captures from the closure object, not from its own frame,
        // so the closure stored in the attempt must stay alive until this task finishes.
        if (co_await wait_for_lmu_file(at, services.locked_file_wait)) co_return std::expected<void, std::string>{};
        const std::string reason = fmt::format(
            "LMU file is locked (sim may still be recording). It will be processed when the session ends. Tried {} "
            "times.",
            files::kLockedFileAttempts);
        log_line(Level::info, fmt::format("LMU file {} is locked, deferring: {}", files::path_text(at), reason));
        co_return std::unexpected(reason);
    };
    attempt.activity_source = files::ProcessingSource::lmu_watcher;
    attempt.progress = &state.progress;
    attempt.failures_in_progress = true;
    attempt.log = logger<"lmu::watcher">();
    // The job reads the file on the blocking pool.
    attempt.job = [&services, &path](const files::AttemptFile&,
                                     files::LapNoticeSender* laps) -> core::async::Task<files::JobReport> {
        // path is captured by reference and names this coroutine's own parameter. It stays valid
        // because the attempt is awaited below before the frame ends, and it must not be moved
        // from when the attempt is filled.
        auto outcome = co_await process_lmu_source_file(services.job, path, laps);
        if (outcome) {
            log_line(Level::info, fmt::format("Successfully processed LMU file: {} laps from {} at {}",
                                              outcome->laps_processed, outcome->car_name, outcome->track_name));
        } else {
            log_line(Level::warn, error_message(outcome.error()));
        }
        co_return lmu_job_report(outcome);
    };
    (void)co_await files::run_processing_attempt(std::move(attempt));
}

}  // namespace zv::lmu
