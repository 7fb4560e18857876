#include "lmu/file_processing.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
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

constexpr std::string_view kOutsideFolderMessage = "The file resolves outside the telemetry folder and was not read";
constexpr std::string_view kChronologySourceInvalid = "CHRONOLOGY_SOURCE_INVALID";

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

std::uint64_t windows_file_time(core::WallTime wall) {
    const std::int64_t ticks = std::chrono::duration_cast<FileTimeTicks>(wall.time_since_epoch()).count();
    if (ticks < -kFileTimeUnixOffset) return 0;
    if (ticks > std::numeric_limits<std::int64_t>::max() - kFileTimeUnixOffset) {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return static_cast<std::uint64_t>(ticks + kFileTimeUnixOffset);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::expected<LmuFileDescription, telemetry::IoError> describe_lmu_file(const fs::path& path,
                                                                        const core::Clock& clock) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));

    const auto wall =
        std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::file_clock::to_sys(modified));
    LmuFileDescription description;
    description.file_path = files::path_text(path);
    const fs::path name = path.filename();
    description.file_name = name.empty() ? std::string() : files::path_text(name);
    description.file_size_bytes = size;
    description.modified_ticks = windows_file_time(wall);
    const core::WallTime shown = wall > core::WallTime{} ? wall : clock.wall_now();
    description.file_modified_at = storage::rfc3339_text(std::chrono::floor<std::chrono::seconds>(shown));
    return description;
}

storage::Result<storage::FileRegistration> register_found_lmu_file(storage::Connection& connection,
                                                                  const LmuFileDescription& description,
                                                                  const core::Clock& clock) {
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(description.file_size_bytes, std::numeric_limits<std::int64_t>::max()));
    auto registration = storage::register_lmu_file(connection, description.file_path, description.file_name, size,
                                                   description.file_modified_at, clock);
    if (!registration) return registration;
    if (description.file_size_bytes > kMaxLmuFileBytes &&
        registration->status == storage::file_status_text(TelemetryFileStatus::discovered)) {
        const std::string message = fmt::format("File too large: {} MB", description.file_size_bytes / 1'048'576);
        auto marked = storage::record_lmu_file_status(connection, registration->id, false,
                                                      TelemetryFileStatus::skipped_too_large, message, std::nullopt,
                                                      clock);
        if (!marked) return std::unexpected(std::move(marked.error()));
    }
    return registration;
}

bool lmu_file_opens_now(const fs::path& path) {
    // A writer that the engine's own lock does not show (any process with the
    // file open for writing) still counts as the game recording.
    if (!platform::probe_file_readable(path)) return false;
    return engine::Connection::open_read_only(path).has_value();
}

core::async::Task<bool> wait_for_lmu_file(fs::path path, files::LockedFileWait wait) {
    const std::string text = files::path_text(path);
    for (std::uint32_t attempt = 1; attempt <= files::kLockedFileAttempts; ++attempt) {
        if (lmu_file_opens_now(path)) {
            if (attempt >= 2) {
                log_line(Level::debug, fmt::format("LMU file {} became accessible after {} attempts", text, attempt));
            }
            co_return true;
        }
        if (attempt == files::kLockedFileAttempts) break;
        log_line(Level::info, fmt::format("LMU file {} is locked (attempt {}/{}), retrying in {}ms...", text, attempt,
                                          files::kLockedFileAttempts, files::kLockedFileRetryDelay.count()));
        if (wait) co_await wait(files::kLockedFileRetryDelay);
    }
    co_return false;
}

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

std::optional<TelemetryFileStatus> record_lmu_file_outcome(storage::Connection& connection, std::string_view file_id,
                                                           const LmuParseError& error,
                                                           files::TelemetryFileRegistry& registry,
                                                           const core::Clock& clock) {
    TelemetryFileStatus status = TelemetryFileStatus::discovered;
    std::optional<std::string> message;
    std::optional<std::string> code;

    if (std::holds_alternative<WalActive>(error)) {
        // The game is still recording: never counted, however often it happens.
        log_line(Level::info, fmt::format("LMU file {} is still being written, back to the queue: {}", file_id,
                                          error_message(error)));
    } else if (is_transient_lmu_error(error) &&
               registry.note_deferral(core::SimulatorKind::lmu, file_id) < files::kMaxTransientDeferrals) {
        log_line(Level::info,
                 fmt::format("Transient failure on LMU file {}, back to the queue: {}", file_id, error_message(error)));
    } else {
        registry.clear_deferral(core::SimulatorKind::lmu, file_id);
        files::FailureOutcome outcome = failure_outcome(error);
        status = outcome.status;
        message = std::move(outcome.error_message);
        code = std::move(outcome.error_code);
    }

    auto changed = storage::record_lmu_file_status(connection, file_id, true, status, message, code, clock);
    if (!changed) {
        log_line(Level::warn,
                 fmt::format("Failed to record the outcome of LMU file {}: {}", file_id, changed.error().text()));
        return std::nullopt;
    }
    if (!*changed) return std::nullopt;
    return status;
}

files::EventEmitter lmu_activity_emitter(files::EventEmitter app) {
    if (!app) return {};
    return [app = std::move(app)](std::string_view event, const core::Json& payload) {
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
        detail["errorCode"] = nullptr;
        detail["i18nKey"] = nullptr;
        detail["i18nParams"] = nullptr;
    }
    return detail;
}

core::async::Task<void> process_lmu_file_at_path(LmuFileWatchState& state, fs::path path) {
    LmuFileServices& services = state.services;
    const core::Clock& clock = services.clock();
    storage::LocalDatabase& database = services.job.database;

    // Update restarts wait while the watcher works on a file.
    std::optional<files::ProcessingActivityGuard> activity;
    if (services.activity) {
        activity.emplace(files::enter_processing_activity(services.activity, files::ProcessingSource::lmu_watcher));
    }
    const std::string text = files::path_text(path);

    // The row.
    std::optional<storage::LmuFileRecord> row;
    {
        auto lock = co_await database.lock_async();
        auto found = storage::get_lmu_file_by_path(*lock, text);
        if (found) row = std::move(*found);
    }
    if (!row) {
        log_line(Level::warn, fmt::format("LMU file not registered, cannot process: {}", text));
        co_return;
    }
    const std::string file_id = row->id;
    const std::string file_name = row->file_name;

    // Nobody else works on it while the claim is held; it ends with this frame.
    std::optional<files::FileClaim> claim = services.registry->claim(core::SimulatorKind::lmu, file_id);
    if (!claim) {
        log_line(Level::debug, fmt::format("{} is already being processed", file_name));
        co_return;
    }

    // The file as it is on disk now.
    const auto description = describe_lmu_file(path, clock);
    if (!description) {
        log_line(Level::debug,
                 fmt::format("{} is not readable right now: {}", file_name, description.error().message));
        co_return;
    }

    // Refresh the registration (a file grown past the limit is marked here).
    {
        auto lock = co_await database.lock_async();
        auto refreshed = register_found_lmu_file(*lock, *description, clock);
        if (!refreshed) {
            log_line(Level::warn, fmt::format("Failed to refresh {}: {}", text, refreshed.error().text()));
        }
    }

    // Too large to process.
    if (description->file_size_bytes > kMaxLmuFileBytes) co_return;

    // A link that leads out of the telemetry folder is never read.
    if (!files::file_stays_in_folder(path)) {
        log_line(Level::warn, fmt::format("Refusing {}: it resolves outside its telemetry folder", text));
        auto lock = co_await database.lock_async();
        (void)storage::record_lmu_file_status(*lock, file_id, false, TelemetryFileStatus::parse_error,
                                              kOutsideFolderMessage, std::nullopt, clock);
        co_return;
    }

    // The game may still be recording into it; a later event or the retry
    // drain picks it up again.
    if (!co_await wait_for_lmu_file(path, services.locked_file_wait)) {
        const std::string reason = fmt::format(
            "LMU file is locked (sim may still be recording). It will be processed when the session ends. Tried {} "
            "times.",
            files::kLockedFileAttempts);
        log_line(Level::info, fmt::format("LMU file {} is locked, deferring: {}", text, reason));
        co_return;
    }

    // "processing", only from "discovered" or "processing".
    {
        auto lock = co_await database.lock_async();
        auto claimed = storage::claim_lmu_file(*lock, file_id, clock);
        if (!claimed) {
            const std::string message = claimed.error().text();
            log_line(Level::warn, fmt::format("Failed to mark LMU file as processing: {}", message));
            state.progress.lock()->last_error = message;
            co_return;
        }
        if (!*claimed) {
            log_line(Level::debug, fmt::format("{} is no longer queued; not processing it", file_name));
            co_return;
        }
    }

    emit_lmu_file_activity(state.app, "processing_started", file_id, file_name);

    // The job reads the file on the blocking pool.
    auto outcome = co_await process_lmu_source_file(services.job, path);

    if (outcome) {
        services.registry->clear_deferral(core::SimulatorKind::lmu, file_id);
        {
            auto progress = state.progress.lock();
            if (progress->files_processed < std::numeric_limits<std::uint32_t>::max()) ++progress->files_processed;
            progress->last_processed_file = text;
            progress->last_error.reset();
        }
        emit_lmu_file_activity(state.app, "processing_complete", file_id, file_name,
                               lmu_processing_complete_detail(*outcome));
        log_line(Level::info, fmt::format("Successfully processed LMU file: {} laps from {} at {}",
                                          outcome->laps_processed, outcome->car_name, outcome->track_name));
        co_return;
    }

    const LmuParseError& error = outcome.error();
    const std::string message = error_message(error);
    log_line(Level::warn, message);
    std::optional<TelemetryFileStatus> status;
    {
        auto lock = co_await database.lock_async();
        status = record_lmu_file_outcome(*lock, file_id, error, *services.registry, clock);
    }
    if (status == TelemetryFileStatus::discovered) {
        emit_lmu_file_activity(state.app, "processing_deferred", file_id, file_name);
    } else {
        emit_lmu_file_activity(state.app, "processing_failed", file_id, file_name, lmu_processing_failed_detail(error));
    }
    state.progress.lock()->last_error = message;
}

}  // namespace zv::lmu
