#include "ibt/single_file.hpp"

#include "core/log_fmt.hpp"
#include "ibt/registered_file.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "files/telemetry_folder.hpp"
#include "storage/file_registry.hpp"
#include "storage/time_text.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/processing_error.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

namespace zv::ibt {

namespace {

using SingleFileOutcome = std::expected<IbtProcessingResult, std::string>;

using core::log::logger;

// Whether the path can be looked at at all; a missing or unreadable path is
// left to the open attempts, which say what is wrong with it.
bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace

core::async::Task<SingleFileOutcome> process_single_ibt_file(FileProcessingServices services, std::string file_id,
                                                   files::EventEmitter app) {
    const core::Clock& clock = services.clock != nullptr ? *services.clock : storage::system_clock();
    logger<"ibt::single_file">()->info("process_single_ibt_file: starting for file_id={}", file_id);

    auto claim = services.registry->claim(core::SimulatorKind::iracing, file_id);
    if (!claim) co_return std::unexpected(std::string("File is already being processed"));

    storage::IbtFileRecord file;
    {
        auto lock = co_await services.database.lock_async();
        auto row = storage::get_ibt_file_by_id(*lock, file_id);
        if (!row) co_return std::unexpected("Database error: " + row.error().text());
        if (!*row) co_return std::unexpected(std::string("File not found in database"));
        file = std::move(**row);
    }
    const std::filesystem::path path = file.file_path;
    logger<"ibt::single_file">()->info("process_single_ibt_file: found file at {}", file.file_path);

    if (metadata_readable(path) && !files::file_stays_in_folder(path)) {
        co_return std::unexpected(std::string("Access denied: the file resolves outside its telemetry folder"));
    }

    logger<"ibt::single_file">()->info("process_single_ibt_file: checking file accessibility...");
    auto readable = co_await retry_locked_file(path, services.locked_file_wait);
    if (!readable) {
        logger<"ibt::single_file">()->warn("File {} is locked, deferring processing: {}", file.file_path, readable.error());
        co_return std::unexpected(std::move(readable.error()));
    }

    logger<"ibt::single_file">()->info("process_single_ibt_file: file accessible, marking as processing");
    {
        auto lock = co_await services.database.lock_async();
        auto changed = storage::claim_ibt_file(*lock, file_id, clock);
        if (!changed) co_return std::unexpected("Failed to mark file as processing: " + changed.error().text());
        if (!*changed) {
            co_return std::unexpected("File is not queued for processing (it is " +
                                      std::string(storage::file_status_text(file.status)) + ")");
        }
    }

    std::optional<files::LapNoticeSender> laps;
    if (app) {
        files::emit_file_activity(app, "processing_started", file_id, file.file_name);
        auto executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = files::lap_notice_channel(executor);
        laps.emplace(std::move(sender));
        core::async::spawn(executor, "forward_lap_events",
                           files::forward_lap_events(app, file_id, file.file_name, std::move(receiver)));
    }

    logger<"ibt::single_file">()->info("process_single_ibt_file: starting file processing...");
    IbtProcessingContext context{services.database, services.analysis};
    IbtProcessingRequest request{path, file_id, laps ? &*laps : nullptr};
    auto job = co_await run_ibt_processing_job(std::move(context), std::move(request));
    // The forwarder ends once the channel's sending end is gone.
    laps.reset();

    if (job) {
        services.registry->clear_deferral(core::SimulatorKind::iracing, file_id);
        files::emit_file_activity(app, "processing_complete", file_id, file.file_name, processing_complete_detail(*job));
        logger<"ibt::single_file">()->info("process_single_ibt_file: completed successfully - {} laps", job->laps_stored);
        co_return std::move(*job);
    }

    const files::ProcessingError& error = job.error();
    const std::string text = error_message(error);
    logger<"ibt::single_file">()->warn("process_single_ibt_file: processing failed for {}: {}", file.file_path, text);
    std::optional<storage::TelemetryFileStatus> recorded;
    {
        auto lock = co_await services.database.lock_async();
        recorded = record_file_outcome(*lock, file_id, error, *services.registry, clock);
    }
    // A temporary failure puts the row back to "discovered": the file stays queued.
    if (!recorded || *recorded == storage::TelemetryFileStatus::discovered) {
        files::emit_file_activity(app, "processing_deferred", file_id, file.file_name);
        co_return std::unexpected(file.file_name + " could not be read right now; it stays in the Queue");
    }
    files::emit_file_activity(app, "processing_failed", file_id, file.file_name, files::processing_failed_detail(error));
    if (const auto parse = telemetry::as_parse_error(error)) co_return std::unexpected(files::parse_error_command_json(*parse));
    co_return std::unexpected(text);
}

}  // namespace zv::ibt
