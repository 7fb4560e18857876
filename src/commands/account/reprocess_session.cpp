/*
 * Deletes a session in the cloud and resets it locally so that its recordings can be processed
 * anew, after checking that they still yield the laps. The checks run in order: account and owner,
 * source files present, none refused as too large, and a dry run into a scratch database that must
 * rebuild at least as many laps as are stored. Only then is the cloud copy deleted, and the local
 * reset comes last, after a fresh epoch check. If the account changes or the reset fails after the
 * cloud step, the session is queued for upload again.
 */
#include "commands/account/reprocess_session.hpp"

#include "calibration/transform.hpp"
#include "commands/files/ibt_queue.hpp"
#include "commands/account/retained_analysis.hpp"
#include "core/command_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "files/transient_failure.hpp"
#include "ibt/found_file.hpp"
#include "ibt/processing_job.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/processing_job.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/open.hpp"
#include "storage/uploads/orphan_ledger.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/sessions/session_reset.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"
#include "sync/account/deletion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zv::commands {

namespace {

using core::log::logger;
namespace fs = std::filesystem;
namespace errors = sync::sync_errors;

// Answers an account change found during the cloud delete or just before the local reset; by then
// a requeue of the session's upload has been tried.
constexpr std::string_view kReprocessChanged = "Account changed during reprocessing. Refresh History.";

std::string reprocess_refusal(std::string code, std::string message,
                              std::optional<core::Json> context = std::nullopt) {
    if (!context) return core::command_error_to_json(core::make_command_error(std::move(code), std::move(message)));
    // Context keys go out sorted by name.
    core::Json sorted = core::Json::object();
    std::vector<std::string> keys;
    for (const auto& item : context->items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) sorted[key] = (*context)[key];
    return core::command_error_to_json(core::make_command_error(std::move(code), std::move(message), sorted));
}

// A file shorter than its recorded size counts as missing, a longer one as present: with 1000
// bytes recorded, 999 fails and 1200 passes. Without a recorded size, being a regular file with a
// readable length is enough. File system errors give false instead of an exception.
bool source_present(const storage::SessionSourceFile& file) {
    std::error_code error;
    if (!fs::is_regular_file(file.file_path, error)) return false;
    const auto length = fs::file_size(file.file_path, error);
    if (error) return false;
    return !file.size_bytes || static_cast<std::int64_t>(length) >= *file.size_bytes;
}

// For callers that already hold the database lock. A failure is only logged, because the callers
// are about to return a refusal of their own.
void requeue_after_interrupted_delete(storage::Connection& connection, std::string_view session_id) {
    auto requeued = storage::requeue_session_upload(connection, session_id);
    if (!requeued) {
        logger<"commands::recovery">()->warn(
            "[cmd:reprocess] could not requeue session {} after an interrupted delete: {}", session_id,
            requeued.error().text());
    }
}

// Takes the lock itself, so it is for a path that does not hold it, such as the cancelled cloud
// delete in run_reprocess.
core::async::Task<void> requeue_after_interrupted_delete(const storage::LocalDatabase& database,
                                                         std::string session_id) {
    auto db = co_await database.lock_async();
    requeue_after_interrupted_delete(*db, session_id);
}

// transient picks the later refusal: true leads to the try-again answer, false to the one that
// says laps would be lost.
DryRunOutcome dry_run_failure(std::string reason, bool transient) {
    return DryRunOutcome{std::nullopt, std::move(reason), transient};
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// One source file processed into the dry run's database; the failure, if any.
core::async::Task<std::optional<DryRunOutcome>> dry_run_file(const ReprocessServices& services,
                                                             storage::LocalDatabase& dry,
                                                             calibration::TrackCalibrator* calibrator,
                                                             const storage::SessionSourceFile& file) {
    const core::Clock& clock = services.service->backend.clock;
    const std::string name = file_name_of(file.file_path);
    // A failure of the scratch database says nothing about the recordings, so it counts as
    // transient.
    const auto db_failure = [](const storage::DatabaseError& error) {
        return dry_run_failure("dry run: " + error.text(), true);
    };
    if (file.kind == "ibt") {
        auto found = ibt::inspect_ibt_file_unindexed(file.file_path, clock);
        if (!found) {
            co_return dry_run_failure(name + ": " + found.error().message, files::is_transient_io_error(found.error()));
        }
        std::string id;
        {
            // The lock ends with this block, before the job starts, since the job is given the
            // same database to work on.
            auto db = dry.lock();
            auto registered = ibt::register_found_file(*db, *found, clock);
            if (!registered) co_return db_failure(registered.error());
            auto claimed = storage::claim_ibt_file(*db, registered->id, clock);
            if (!claimed) co_return db_failure(claimed.error());
            id = registered->id;
        }
        ibt::IbtAnalysisContext analysis{
            .calibrator = calibrator, .blocking = services.blocking, .clock = &clock, .database = dry};
        // Named, not temporaries: g++ 12 destroys a temporary argument of a co_awaited call twice.
        ibt::IbtProcessingContext context{dry, std::move(analysis)};
        ibt::IbtProcessingRequest request{file.file_path, id, nullptr};
        auto job = co_await ibt::run_ibt_processing_job(std::move(context), std::move(request));
        if (!job) {
            co_return dry_run_failure(name + ": " + files::error_message(job.error()),
                                      files::is_transient_failure(job.error()));
        }
        co_return std::nullopt;
    }
    if (file.kind == "lmu") {
        auto described = lmu::describe_lmu_file(file.file_path, clock);
        if (!described) {
            co_return dry_run_failure(name + ": " + described.error().message,
                                      files::is_transient_io_error(described.error()));
        }
        {
            auto db = dry.lock();
            auto registered = lmu::register_found_lmu_file(*db, *described, clock);
            if (!registered) co_return db_failure(registered.error());
            auto claimed = storage::claim_lmu_file(*db, registered->id, clock);
            if (!claimed) co_return db_failure(claimed.error());
        }
        lmu::LmuProcessingContext context{.database = dry, .blocking = services.blocking, .clock = &clock};
        fs::path path = file.file_path;
        auto job = co_await lmu::process_lmu_source_file(std::move(context), std::move(path));
        if (!job) {
            co_return dry_run_failure(name + ": " + lmu::error_message(job.error()),
                                      lmu::is_transient_lmu_error(job.error()));
        }
        co_return std::nullopt;
    }
    // Not transient: trying again cannot help, so run_reprocess answers REPROCESS_REPARSE_SHORT
    // with 0 rebuilt laps and this reason.
    co_return dry_run_failure(fmt::format("{}: unknown source kind {}", name, file.kind), false);
}

// Processes every source file into a database of its own, in a folder that
// is removed again whatever happens; nothing of the real data is touched.
core::async::Task<DryRunOutcome> run_dry_run(const ReprocessServices& services,
                                             const std::vector<storage::SessionSourceFile>& sources) {
    std::error_code error;
    const fs::path parent = services.scratch_parent.empty() ? fs::temp_directory_path(error) : services.scratch_parent;
    if (error) co_return dry_run_failure("dry run: " + error.message(), true);
    const fs::path folder = parent / ("reprocess-" + core::new_uuid_v4().to_string());
    // create_directories returns false without an error when the folder exists. That counts as a
    // failure too, because the dry run has to start with an empty folder and deletes the whole
    // folder at the end.
    if (!fs::create_directories(folder, error) || error) {
        co_return dry_run_failure("dry run: " + (error ? error.message() : std::string("folder exists")), true);
    }
    DryRunOutcome outcome;
    {
        auto opened = storage::open_database_with_retry(folder / "reprocess-dry-run.db");
        if (!opened) {
            outcome = dry_run_failure("dry run: " + opened.error().text(), true);
        } else {
            // All sources go into this one database, so the final count is the total over every
            // file.
            storage::LocalDatabase dry(std::move(*opened));
            const auto calibrator =
                calibration::new_track_calibrator(dry, services.blocking, &services.service->backend.clock);
            std::optional<DryRunOutcome> failed;
            for (const storage::SessionSourceFile& file : sources) {
                failed = co_await dry_run_file(services, dry, calibrator.get(), file);
                // One failed file is enough: the count would be too low to compare, so the
                // remaining files are not read.
                if (failed) break;
            }
            if (failed) {
                outcome = std::move(*failed);
            } else {
                auto db = dry.lock();
                auto rebuilt = storage::count_laps_not_deleted(*db);
                outcome = rebuilt ? DryRunOutcome{*rebuilt, {}, false}
                                  : dry_run_failure("dry run: " + rebuilt.error().text(), true);
            }
            (void)dry.close();
        }
    }
    // The block above has closed the database by now, which matters on Windows, where an open file
    // cannot normally be deleted. The outcome was set before, so a failed removal does not change
    // the answer.
    fs::remove_all(folder, error);
    co_return outcome;
}

std::string dry_run_debug_text(const DryRunOutcome& outcome) {
    if (outcome.laps_rebuilt) return fmt::format("Rebuilt({})", *outcome.laps_rebuilt);
    return fmt::format("Failed {{ reason: \"{}\", transient: {} }}", outcome.reason, outcome.transient);
}

struct ReprocessCounts {
    // Stays false when the cloud held nothing, or could not be reached for a session it never saw.
    bool cloud_deleted = false;
    storage::ReprocessedSessionReset local;
    std::size_t sources = 0;
};

std::string reprocess_result_json(const ReprocessCounts& counts) {
    core::Json local = core::Json::object();
    local["cornersDeleted"] = counts.local.corners_deleted;
    local["lapsDeleted"] = counts.local.laps_deleted;
    local["reportsDeleted"] = counts.local.reports_deleted;
    local["sessionsDeleted"] = counts.local.sessions_deleted;
    core::Json sources = core::Json::object();
    // run_reprocess refuses unless every source is present, so missing is 0 and present equals
    // total: 3 sources give 0, 3 and 3.
    sources["missing"] = 0;
    sources["present"] = counts.sources;
    sources["total"] = counts.sources;
    core::Json result = core::Json::object();
    result["cloudDeleted"] = counts.cloud_deleted;
    result["ibtFilesReset"] = counts.local.ibt_files_reset;
    result["lmuFilesReset"] = counts.local.lmu_files_reset;
    result["localDeleted"] = std::move(local);
    result["sources"] = std::move(sources);
    return core::write_json(result);
}

// What the cloud's "nothing here" means for this session: go on, or the refusal.
core::async::Task<std::optional<std::string>> judge_empty_cloud(const storage::LocalDatabase& database,
                                                                const std::optional<core::AccountKey>& account,
                                                                const std::string& session_id) {
    auto db = co_await database.lock_async();
    auto state = storage::session_sync_state(*db, session_id);
    // Already deleted here, so an empty cloud is expected. A failed state lookup is not an answer
    // of its own; the next lookup decides.
    if (state && *state == 2) co_return std::nullopt;
    auto seen = storage::session_seen_by_cloud(*db, session_id);
    if (!seen) co_return fmt::format("Session lookup failed: {}", seen.error().text());
    if (!*seen) co_return std::nullopt;
    // A session listed as an orphan for this owner may go on although the cloud saw it once.
    // Without an account the list cannot be asked, and the mismatch refusal follows.
    if (account) {
        auto listed = storage::is_listed_orphan_session(*db, account->owner_user_id, session_id);
        if (!listed) co_return listed.error();
        if (*listed) co_return std::nullopt;
    }
    logger<"commands::recovery">()->warn("[cmd:reprocess] Cloud holds nothing for synced session={} (local data kept)",
                                         session_id);
    co_return reprocess_refusal("REPROCESS_CLOUD_MISMATCH",
                                "The cloud has no copy of this session although this PC uploaded it. Run a cloud check "
                                "first; nothing was deleted.");
}

// The references point into reprocess_session's frame, which awaits this task. Nothing of the
// session is deleted before the delete_cloud_session call, so the refusals ahead of it leave the
// session in place.
core::async::Task<CommandReply> run_reprocess(const ReprocessServices& services, const std::string& session_id,
                                              std::uint64_t confirmed) {
    const auto log = logger<"commands::recovery">();
    sync::SyncService& service = *services.service;
    // Held until this task returns, so the dry run, the cloud delete and the local reset all run
    // without a sync beside them.
    auto guard = co_await core::acquire_sync_exclusion(services.exclusion_wait, *service.state);
    if (!guard) {
        co_return std::unexpected(reprocess_refusal(
            "SYNC_BUSY", "Telemetry sync is still running. Please retry when it finishes."));
    }
    const auto account = core::current_account(*service.state);

    std::vector<storage::SessionSourceFile> sources;
    std::uint32_t laps_stored = 0;
    {
        auto db = co_await service.db.lock_async();
        auto refusal = require_session_owner(*db, session_id, account);
        if (!refusal) co_return std::unexpected(database_error_text(std::move(refusal.error())));
        if (*refusal) co_return std::unexpected(std::move(**refusal));

        auto found = storage::session_source_files(*db, session_id);
        if (!found) co_return std::unexpected(fmt::format("Source lookup failed: {}", found.error().text()));
        sources = std::move(*found);
    }
    std::size_t present = 0;
    for (const auto& file : sources) present += source_present(file) ? 1 : 0;
    // With 3 recorded files and 2 on disk the answer is REPROCESS_SOURCE_PARTIAL with filesMissing
    // 1; with none on disk it is REPROCESS_SOURCE_MISSING. No recorded source at all is refused
    // the same way, with filesTotal 0.
    if (sources.empty() || present < sources.size()) {
        log->warn("[cmd:reprocess] Refused for session={}: {} of {} source file(s) present", session_id, present,
                  sources.size());
        core::Json context = core::Json::object();
        context["filesTotal"] = sources.size();
        context["filesPresent"] = present;
        context["filesMissing"] = sources.size() - present;
        if (present > 0) {
            co_return std::unexpected(reprocess_refusal("REPROCESS_SOURCE_PARTIAL",
                                                        "Some original telemetry files for this session are no longer "
                                                        "on disk, so reprocessing would delete what they held.",
                                                        context));
        }
        co_return std::unexpected(reprocess_refusal("REPROCESS_SOURCE_MISSING",
                                                    "The original telemetry files for this session are no longer on "
                                                    "disk, so reprocessing would delete it permanently.",
                                                    context));
    }
    {
        // The lock was released for the file checks above and is released again before the dry
        // run, so slow disk work does not block the database.
        auto db = co_await service.db.lock_async();
        auto refused = storage::session_source_refused_as_too_large(*db, session_id);
        if (!refused) co_return std::unexpected(fmt::format("Source lookup failed: {}", refused.error().text()));
        if (*refused) {
            co_return std::unexpected(reprocess_refusal(
                "REPROCESS_SOURCE_REFUSED",
                "A source file of this session holds a lap that is too large to process, so reprocessing would "
                "delete the session and rebuild nothing. Nothing was deleted."));
        }
        // The floor for the dry run. It is taken over the shared source files and not over this
        // session alone, since the dry run rebuilds whatever those files hold.
        auto stored = storage::count_laps_sharing_sources(*db, session_id);
        if (!stored) co_return std::unexpected(fmt::format("Lap lookup failed: {}", stored.error().text()));
        laps_stored = *stored;
    }

    const DryRunOutcome dry = co_await run_dry_run(services, sources);
    // With 12 laps stored, 11 rebuilt are refused, while 12 or 15 go on. A dry run without a count
    // is refused whatever is stored, even 0.
    if (!dry.laps_rebuilt || *dry.laps_rebuilt < laps_stored) {
        log->warn("[cmd:reprocess] Refused for session={}: {} stored lap(s), dry run {}", session_id, laps_stored,
                  dry_run_debug_text(dry));
        core::Json context = core::Json::object();
        if (!dry.laps_rebuilt && dry.transient) {
            context["reason"] = dry.reason;
            co_return std::unexpected(reprocess_refusal(
                "REPROCESS_REPARSE_UNAVAILABLE",
                "The original files could not be read right now (a program may still be writing them, or the disk is "
                "full). Nothing was deleted; try again in a moment.",
                context));
        }
        context["lapsStored"] = laps_stored;
        // A failed dry run has no count and is reported as 0, with its reason beside it; a dry run
        // that merely came out short has no reason.
        context["lapsRebuilt"] = dry.laps_rebuilt.value_or(0);
        if (!dry.laps_rebuilt) context["reason"] = dry.reason;
        co_return std::unexpected(reprocess_refusal(
            "REPROCESS_REPARSE_SHORT",
            "Re-reading the original files now would rebuild fewer laps than this session holds, so reprocessing "
            "would lose laps for good. Nothing was deleted.",
            context));
    }

    ReprocessCounts counts;
    counts.sources = sources.size();
    // The cloud goes first because a cloud failure can then still be answered with the local data
    // kept. The other order could leave the local rows reset and the old cloud copy in place, next
    // to a new upload.
    auto cloud = co_await sync::delete_cloud_session(service, session_id, confirmed);
    if (cloud && cloud->deleted) {
        log->info("[cmd:reprocess] Cloud delete OK for session={}", session_id);
        counts.cloud_deleted = true;
    } else if (cloud) {
        // The call succeeded but deleted nothing. Whether that is normal depends on what is
        // recorded here about the session.
        if (auto refusal = co_await judge_empty_cloud(service.db, account, session_id)) {
            co_return std::unexpected(std::move(*refusal));
        }
    } else if (std::holds_alternative<errors::NotAuthenticated>(cloud.error()) ||
               std::holds_alternative<errors::Cancelled>(cloud.error())) {
        // The delete may have been cut off partway, so the session is queued for upload again
        // before the refusal.
        co_await requeue_after_interrupted_delete(service.db, session_id);
        co_return std::unexpected(std::string(kReprocessChanged));
    } else if (std::holds_alternative<errors::Network>(cloud.error())) {
        // Unreachable is acceptable only for a session the cloud never saw, as there is no copy a
        // new upload could duplicate. The lock ends with this branch, before the reset takes it
        // again.
        auto db = co_await service.db.lock_async();
        auto seen = storage::session_seen_by_cloud(*db, session_id);
        if (!seen) co_return std::unexpected(fmt::format("Session lookup failed: {}", seen.error().text()));
        if (*seen) {
            log->warn("[cmd:reprocess] Cloud unreachable for synced session={} (local data kept)", session_id);
            co_return std::unexpected(reprocess_refusal(
                "REPROCESS_CLOUD_UNREACHABLE",
                "This session is already in the cloud and the cloud cannot be reached, so reprocessing now would "
                "upload a duplicate. Nothing was deleted."));
        }
        log->warn("[cmd:reprocess] Cloud unreachable for session={} (never uploaded; continuing with local)",
                  session_id);
    } else {
        log->warn("[cmd:reprocess] Cloud delete refused for session={}: {} (local data kept)", session_id,
                  sync::fmt_sync_error(cloud.error()));
        co_return std::unexpected(core::command_error_to_json(sync::sync_command_error(std::move(cloud.error()))));
    }

    {
        auto db = co_await service.db.lock_async();
        // The cloud copy may be gone already, so the session is queued for upload and its rows
        // stay.
        if (service.backend.account_epoch.load() != confirmed) {
            requeue_after_interrupted_delete(*db, session_id);
            co_return std::unexpected(std::string(kReprocessChanged));
        }
        auto reset = storage::reset_reprocessed_session(*db, session_id, storage::now_text(service.backend.clock));
        // A failed reset leaves the session here while its cloud copy may be gone, hence the
        // requeue. The Connection overload is used because the lock is held.
        if (!reset) {
            requeue_after_interrupted_delete(*db, session_id);
            co_return std::unexpected(fmt::format("Local reset failed; the session was kept: {}", reset.error().text()));
        }
        counts.local = *reset;
    }
    log->info("[cmd:reprocess] Done: cloud={} local_laps={} ibt_reset={} lmu_reset={}", counts.cloud_deleted,
              counts.local.laps_deleted, counts.local.ibt_files_reset, counts.local.lmu_files_reset);
    co_return reprocess_result_json(counts);
}

}  // namespace

core::async::Task<CommandReply> reprocess_session(ReprocessServices services, std::string session_id,
                                                  std::string expected_auth_scope_revision) {
    logger<"commands::recovery">()->info("[cmd:reprocess] Requested: session={}", session_id);
    sync::SyncService& service = *services.service;
    // The awaits that follow leave time for an account change, so the epoch confirmed here is
    // passed down and run_reprocess compares it again before the reset.
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected_auth_scope_revision));
    if (!service.state->signed_in()) co_return std::unexpected(std::string(kNotSignedIn));
    // An id that is not a UUID does not end the command; the purge gets no session then, and
    // run_reprocess still judges the id itself.
    const std::optional<core::Uuid> session = core::parse_uuid(session_id);
    co_await purge_retained_analysis_for_reprocess(services.analysis_cache, services.blocking, service.backend.clock,
                                                   session, "before");
    // The reply is kept so that the second purge runs after a refusal as well as after a success.
    CommandReply reply = co_await run_reprocess(services, session_id, confirmed);
    co_await purge_retained_analysis_for_reprocess(services.analysis_cache, services.blocking, service.backend.clock,
                                                   session, "after");
    co_return reply;
}

}  // namespace zv::commands
