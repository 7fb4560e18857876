#include "lmu/processing_run.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "files/replies.hpp"
#include "storage/file_settings.hpp"
#include "telemetry/parse_error.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/locked_file.hpp"
#include "files/processing_activity.hpp"

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;
using RunOutcome = std::expected<LmuProcessResult, std::string>;

using core::log::logger;

// Component by component, so that "Telemetry2" is not inside "Telemetry".
bool lies_inside(const fs::path& file, const fs::path& folder) {
    auto file_it = file.begin();
    for (auto folder_it = folder.begin(); folder_it != folder.end(); ++folder_it, ++file_it) {
        // A trailing separator leaves an empty last component.
        if (folder_it->empty() && std::next(folder_it) == folder.end()) break;
        if (file_it == file.end() || *file_it != *folder_it) return false;
    }
    return file_it != file.end();
}

}  // namespace

core::async::Task<RunOutcome> run_lmu_file_processing(std::string file_id, files::EventEmitter app,
                                                   LmuFileServices services) {
    const core::Clock& clock = services.clock();
    storage::LocalDatabase& database = services.job.database;
    const files::EventEmitter events = lmu_activity_emitter(std::move(app));

    logger<"lmu::processing">()->info("process_lmu_file: starting for file_id={}", file_id);

    // Nobody else works on the file while the claim is held.
    auto claim = services.registry->claim(core::SimulatorKind::lmu, file_id);
    if (!claim) co_return std::unexpected(std::string("File is already being processed"));

    storage::LmuFileRecord file;
    {
        auto lock = co_await database.lock_async();
        auto row = storage::get_lmu_file_by_id(*lock, file_id);
        if (!row) co_return std::unexpected("Database error: " + row.error().text());
        if (!*row) co_return std::unexpected(std::string("LMU file not found in database"));
        file = std::move(**row);
    }
    const fs::path path = file.file_path;

    if (!files::extension_equals_ignore_case(path, "duckdb")) {
        co_return std::unexpected(std::string("Invalid file: must be a .duckdb file"));
    }

    // Only the folder check uses the canonical form; everything after it
    // uses the path as stored.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) co_return std::unexpected("Invalid file path: " + ec.message());

    std::optional<fs::path> folder;
    {
        auto lock = co_await database.lock_async();
        auto settings = storage::load_lmu_settings(*lock, clock);
        if (!settings) {
            co_return std::unexpected(
                core::command_error_to_json(files::database_command_error(std::move(settings.error()))));
        }
        folder = services.folder_sources ? resolve_lmu_telemetry_dir(settings->telemetry_path, *services.folder_sources)
                                         : resolve_lmu_telemetry_dir(settings->telemetry_path);
    }

    bool inside = false;
    if (folder) {
        const fs::path canonical_folder = fs::canonical(*folder, ec);
        inside = lies_inside(canonical, ec ? *folder : canonical_folder);
    }
    if (!inside) co_return std::unexpected(std::string("Access denied: file must be in the LMU telemetry directory"));

    // Update restarts wait while a file is processed on request.
    std::optional<files::ProcessingActivityGuard> activity;
    if (services.activity) {
        activity.emplace(files::enter_processing_activity(services.activity, files::ProcessingSource::lmu_manual));
    }

    // The game may still be recording into it.
    if (!co_await wait_for_lmu_file(path, services.locked_file_wait)) {
        co_return std::unexpected(fmt::format(
            "LMU file {} is still locked after {} attempts ({}s). Sim may still be recording.", file.file_path,
            files::kLockedFileAttempts,
            std::chrono::duration_cast<std::chrono::seconds>(files::kLockedFileRetryDelay * files::kLockedFileAttempts)
                .count()));
    }

    // "processing", only from "discovered" or "processing".
    {
        auto lock = co_await database.lock_async();
        auto changed = storage::claim_lmu_file(*lock, file_id, clock);
        if (!changed) co_return std::unexpected("Failed to mark LMU file as processing: " + changed.error().text());
        if (!*changed) {
            auto now = storage::get_lmu_file_by_id(*lock, file_id);
            const std::string status =
                now && *now ? std::string(storage::file_status_text((*now)->status)) : std::string("gone");
            co_return std::unexpected("LMU file is not queued for processing (it is " + status + ")");
        }
    }

    files::emit_file_activity(events, "processing_started", file_id, file.file_name);

    // 12-14. The job sends its lap notices once the session is stored; they
    // all become events before the file's final event.
    const core::async::Executor executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = files::lap_notice_channel(executor);
    std::expected<LmuProcessResult, LmuParseError> outcome;
    {
        std::optional<files::LapNoticeSender> laps(std::move(sender));
        auto parsed = co_await load_lmu_file(services.job, path);
        if (parsed) {
            outcome = co_await run_lmu_processing_job(services.job, std::move(*parsed), file_id, &*laps);
        } else {
            outcome = std::unexpected(std::move(parsed.error()));
        }
    }
    co_await files::forward_lap_events(events, file_id, file.file_name, std::move(receiver));

    if (outcome) {
        services.registry->clear_deferral(core::SimulatorKind::lmu, file_id);
        files::emit_file_activity(events, "processing_complete", file_id, file.file_name,
                                lmu_processing_complete_detail(*outcome));
        co_return std::move(*outcome);
    }

    const LmuParseError& error = outcome.error();
    const std::string text = error_message(error);
    std::optional<storage::TelemetryFileStatus> recorded;
    {
        auto lock = co_await database.lock_async();
        recorded = record_lmu_file_outcome(*lock, file_id, error, *services.registry, clock);
    }
    if (recorded == storage::TelemetryFileStatus::discovered) {
        files::emit_file_activity(events, "processing_deferred", file_id, file.file_name);
        co_return std::unexpected(file.file_name + " could not be read right now; it stays in the Queue");
    }
    files::emit_file_activity(events, "processing_failed", file_id, file.file_name, lmu_processing_failed_detail(error));
    if (const auto parse = telemetry::as_parse_error(error)) co_return std::unexpected(files::parse_error_command_json(*parse));
    co_return std::unexpected(text);
}

}  // namespace zv::lmu
