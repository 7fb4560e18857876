#include "ibt/registered_file.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/log_fmt.hpp"
#include "files/file_events.hpp"
#include "files/file_outcome.hpp"
#include "core/async_impl.hpp"
#include "ibt/found_file.hpp"
#include "ibt/processing_job.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "files/telemetry_folder.hpp"
#include "files/transient_failure.hpp"
#include "platform/file_holders.hpp"
#include "platform/file_probe.hpp"
#include "files/file_claims.hpp"
#include "files/locked_file.hpp"
#include "files/paths.hpp"
#include "files/processing_error.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using storage::TelemetryFileStatus;

using core::log::logger;

void log_line(Level level, std::string message) {
    core::log::event(logger<"ibt::watcher">(), level, message);
}

constexpr std::string_view kOutsideFolderMessage = "The file resolves outside the telemetry folder and was not read";

std::uint32_t saturating_u32(std::size_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(value);
}

// Runs the lap-event forwarder as a task of its own and lets the attempt wait
// for its end, however it ends.
class Forwarder {
public:
    Forwarder(core::async::Executor executor, files::EventEmitter app, std::string file_id, std::string file_name,
              files::LapNoticeReceiver notices)
        : done_(std::make_shared<core::async::Oneshot<bool>>(executor)) {
        asio::co_spawn(executor,
                       files::forward_lap_events(std::move(app), std::move(file_id), std::move(file_name),
                                          std::move(notices)),
                       [done = done_](const std::exception_ptr& failure) {
                           if (failure) core::async::log_panic({"lap event forwarder", core::async::describe_exception(failure)});
                           done->send(true);
                       });
    }

    core::async::Task<void> finished() { (void)co_await done_->receive(); }

private:
    std::shared_ptr<core::async::Oneshot<bool>> done_;
};

}  // namespace

std::expected<void, telemetry::IoError> probe_file_readable(const fs::path& path) {
    const auto probe = platform::probe_file_readable(path);
    if (probe) return {};
    const int code = probe.error();
    if (platform::is_held_code(code)) {
        return std::unexpected(telemetry::IoError{std::error_code(code, std::generic_category()),
                                                  fmt::format("held for writing by another process (os error {})",
                                                              code)});
    }
    return std::unexpected(telemetry::io_error_from_errno(code));
}

bool is_locked_file_error(const telemetry::IoError& error) {
    if (!error.code) return false;
    const int code = error.code.value();
    return platform::is_held_code(code) || code == EAGAIN || code == EWOULDBLOCK;
}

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
        if (!is_locked_file_error(probe.error())) {
            co_return std::unexpected("Failed to open file: " + probe.error().message);
        }
        if (attempt == files::kLockedFileAttempts) {
            co_return std::unexpected(fmt::format("File is in use by another process (likely iRacing). It will be "
                                                  "processed when the session ends. Tried {} times.",
                                                  files::kLockedFileAttempts));
        }
        log_line(Level::info, fmt::format("File {} is locked (attempt {}/{}), retrying in {}ms...", files::path_text(path),
                                          attempt, files::kLockedFileAttempts, files::kLockedFileRetryDelay.count()));
        if (wait) co_await wait(files::kLockedFileRetryDelay);
    }
    co_return std::unexpected(std::string("Max retries exceeded"));
}

std::optional<TelemetryFileStatus> record_file_outcome(storage::Connection& connection, std::string_view file_id,
                                                       const files::ProcessingError& error,
                                                       files::TelemetryFileRegistry& registry, const core::Clock& clock) {
    TelemetryFileStatus status = TelemetryFileStatus::discovered;
    std::optional<std::string> message;
    std::optional<std::string> code;

    bool final_outcome = true;
    if (files::is_transient_failure(error)) {
        const std::uint32_t count = registry.note_deferral(core::SimulatorKind::iracing, file_id);
        if (count < files::kMaxTransientDeferrals) {
            log_line(Level::info,
                     fmt::format("Transient failure on {}, back to the queue: {}", file_id, error_message(error)));
            final_outcome = false;
        }
    }
    if (final_outcome) {
        registry.clear_deferral(core::SimulatorKind::iracing, file_id);
        files::FailureOutcome outcome = files::failure_outcome(error);
        status = outcome.status;
        message = std::move(outcome.error_message);
        code = std::move(outcome.error_code);
    }

    auto changed = storage::record_ibt_file_status(connection, file_id, TelemetryFileStatus::processing, status,
                                                   message, code, clock);
    if (!changed) {
        log_line(Level::warn, fmt::format("Failed to record the outcome of {}: {}", file_id, changed.error().text()));
        return std::nullopt;
    }
    if (!*changed) return std::nullopt;
    return status;
}

core::async::Task<void> process_registered_file(IbtWatcherState& state, fs::path path) {
    const core::Clock& clock = state.clock_or_system();
    const std::string text = files::path_text(path);

    // The row.
    std::optional<storage::IbtFileRecord> row;
    {
        auto lock = co_await state.database.lock_async();
        auto found = storage::get_ibt_file_by_path(*lock, text);
        if (found) row = std::move(*found);
    }
    if (!row) {
        log_line(Level::warn, fmt::format("File not registered, cannot process: {}", text));
        co_return;
    }
    const std::string file_id = row->id;
    const std::string file_name = row->file_name;

    // Nobody else works on it while the claim is held; it ends with this frame.
    std::optional<files::FileClaim> claim = state.registry->claim(core::SimulatorKind::iracing, file_id);
    if (!claim) {
        log_line(Level::debug, fmt::format("{} is already being processed", file_name));
        co_return;
    }

    // The file as it is on disk now.
    const auto found = inspect_ibt_file_unindexed(path, clock);
    if (!found) {
        log_line(Level::debug, fmt::format("{} is not readable right now: {}", file_name, found.error().message));
        co_return;
    }

    // Refresh the registration (a file grown past the limit is marked here).
    {
        auto lock = co_await state.database.lock_async();
        auto refreshed = register_found_file(*lock, *found, clock);
        if (!refreshed) {
            log_line(Level::warn, fmt::format("Failed to refresh {}: {}", text, refreshed.error().text()));
        }
    }

    // Too large to process.
    if (found->size_bytes > kMaxIbtFileBytes) co_return;

    // A link that leads out of the telemetry folder is never read.
    if (!files::file_stays_in_folder(path)) {
        log_line(Level::warn, fmt::format("Refusing {}: it resolves outside its telemetry folder", text));
        auto lock = co_await state.database.lock_async();
        (void)storage::record_ibt_file_status(*lock, file_id, TelemetryFileStatus::discovered,
                                              TelemetryFileStatus::parse_error, kOutsideFolderMessage, std::nullopt,
                                              clock);
        co_return;
    }

    // The simulator may still be writing it.
    const auto unlocked = co_await retry_locked_file(path, state.locked_file_wait);
    if (!unlocked) {
        log_line(Level::info, fmt::format("File {} is locked, deferring processing: {}", text, unlocked.error()));
        co_return;
    }

    // "processing", only from "discovered" or "processing".
    {
        auto lock = co_await state.database.lock_async();
        auto claimed = storage::claim_ibt_file(*lock, file_id, clock);
        if (!claimed) {
            log_line(Level::warn, fmt::format("Failed to update file status to processing: {}", claimed.error().text()));
            co_return;
        }
        if (!*claimed) {
            log_line(Level::debug, fmt::format("{} is no longer queued; not processing it", file_name));
            co_return;
        }
    }

    files::emit_file_activity(state.app, "processing_started", file_id, file_name);
    log_line(Level::info, fmt::format("Processing IBT file: {}", text));

    // Lap notices become events while the job runs.
    const core::async::Executor executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = files::lap_notice_channel(executor);
    Forwarder forwarder(executor, state.app, file_id, file_name, std::move(receiver));

    // The job; its sending side closes when it ends, so the forwarder can finish.
    std::expected<IbtProcessingResult, files::ProcessingError> outcome;
    {
        std::optional<files::LapNoticeSender> laps(std::move(sender));
        IbtProcessingContext context{state.database, state.analysis};
        IbtProcessingRequest request{path, file_id, &*laps};
        outcome = co_await run_ibt_processing_job(std::move(context), std::move(request));
    }

    if (outcome) {
        state.registry->clear_deferral(core::SimulatorKind::iracing, file_id);
        {
            auto progress = state.progress.lock();
            if (progress->files_processed < std::numeric_limits<std::uint32_t>::max()) ++progress->files_processed;
            progress->last_processed_file = text;
            progress->last_error.reset();
        }
        const std::uint32_t laps = saturating_u32(outcome->laps_stored);
        files::emit_file_activity(state.app, "processing_complete", file_id, file_name, processing_complete_detail(*outcome));
        log_line(Level::info, fmt::format("Successfully processed IBT: {} laps from {} at {}", laps,
                                          outcome->session_facts.track_name, outcome->session_facts.car_name));
    } else {
        const files::ProcessingError& error = outcome.error();
        const std::string message = error_message(error);
        log_line(Level::warn, message);
        std::optional<TelemetryFileStatus> status;
        {
            auto lock = co_await state.database.lock_async();
            status = record_file_outcome(*lock, file_id, error, *state.registry, clock);
        }
        if (status == TelemetryFileStatus::discovered) {
            files::emit_file_activity(state.app, "processing_deferred", file_id, file_name);
        } else {
            files::emit_file_activity(state.app, "processing_failed", file_id, file_name, files::processing_failed_detail(error));
        }
        state.progress.lock()->last_error = message;
    }

    // No lap notice of this attempt reaches the front end after it returns.
    co_await forwarder.finished();
}

}  // namespace zv::ibt
