/*
 * Runs a list of .ibt files as one background operation and, when the user is signed in and
 * auto-sync is on, passes that operation on to the upload phase. process_ibt_files creates the
 * operation, spawns the chain and replies with the operation id without waiting for the work. The
 * chain runs a job per file, gathers the ids that succeeded in a list the jobs share, then either
 * queues them for sync and hands over, or finishes the operation and removes it from the registry.
 * The database lock is held for short reads only and released before events go out.
 */
#include "ibt/batch_processing.hpp"

#include "core/operation_batch.hpp"
#include "core/log_fmt.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"
#include "files/file_events.hpp"
#include "files/processing_activity.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace zv::ibt {

namespace {

using namespace std::chrono_literals;

// Passes before the chain's first progress event, which leaves process_ibt_files time to return
// the operation id first.
constexpr auto kStartDelay = 100ms;
// A resume or a cancel during a pause is noticed at the next poll, so up to about this much later.
constexpr auto kPausePoll = 250ms;

using core::log::logger;

// Saturates where a plain cast would wrap: 4,294,967,296 becomes 4,294,967,295, not 0.
std::uint32_t clamp_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Does nothing without an emitter. The message stays empty because the text travels as a key with
// its count; a missing action is sent as null.
void emit_app_log(const files::EventEmitter& app, std::string_view i18n_key, std::uint32_t count,
                  std::optional<std::string_view> action) {
    if (!app) return;
    core::Json params = core::Json::object();
    params["count"] = count;
    core::Json payload = core::Json::object();
    payload["message"] = "";
    payload["level"] = "info";
    payload["i18nKey"] = std::string(i18n_key);
    payload["i18nParams"] = std::move(params);
    payload["action"] = action ? core::Json(std::string(*action)) : core::Json(nullptr);
    app(kAppLogEvent, payload);
}


// The user's processing pause holds back files not yet started; false once
// the run is cancelled meanwhile.
core::async::Task<bool> hold_while_processing_paused(IbtBatchServices services, core::OperationHandle operation) {
    // Cancellation is tested before each wait and once more after the loop, so a run cancelled
    // without any pause also gets false.
    while (services.processing_paused->load()) {
        if (operation->cancelled()) co_return false;
        co_await services.wait(kPausePoll);
    }
    co_return !operation->cancelled();
}

// Files of the list that were processed, set to "syncing" and counted again
// as they are handed to the sync loop.
core::async::Task<void> mark_for_sync(const IbtBatchServices& services, const core::OperationHandle& operation,
                                      const std::vector<std::string>& successful) {
    // The counters start over for the sync phase: after 10 files of which 8 succeeded, the total
    // drops from 10 to 8 and the failures leave the display. The reference parameters stay valid
    // because the chain awaits this task directly and its own frame keeps them alive.
    const std::uint32_t n = clamp_u32(successful.size());
    logger<"ibt::batch">()->info("[chain] Transitioning to Syncing phase for {} files", n);
    operation->set_total(n);
    operation->set_completed(0);
    operation->set_failed(0);
    operation->set_sessions_synced(0);
    operation->set_current_item(std::nullopt);
    operation->set_phase(core::OperationPhase::syncing);
    const auto snapshot = operation->snapshot();
    logger<"ibt::batch">()->info("[chain] Emitting ibt:progress phase={} total={} completed={}",
                   core::operation_phase_text(snapshot.phase), snapshot.total, snapshot.completed);
    if (services.app) services.app(kProgressEvent, core::operation_progress_to_json(snapshot));

    for (const std::string& id : successful) {
        if (operation->cancelled()) {
            logger<"ibt::batch">()->info("[chain] Cancelled during sync marking");
            operation->set_phase(core::OperationPhase::cancelled);
            emit_operation_progress(services.app, *operation);
            break;
        }
        std::optional<storage::IbtFileRecord> row;
        {
            // The lock ends with this block, before any event is emitted. A failed read and a
            // missing row both leave the record empty.
            auto lock = co_await services.files.database.lock_async();
            auto read = storage::get_ibt_file_by_id(*lock, id);
            if (read) row = std::move(*read);
        }
        if (!row) {
            // A file without a row is skipped and not counted as completed: with 3 ids and one row
            // gone, the count ends at 2 of 3.
            logger<"ibt::batch">()->warn("[chain] File id={} not found in DB after processing", id);
            emit_operation_progress(services.app, *operation);
            continue;
        }
        logger<"ibt::batch">()->info("[chain] Handing off file '{}' (id={}) to the sync loop", row->file_name, id);
        operation->set_current_item(row->file_name);
        operation->add_completed();
        core::Json detail = core::Json::object();
        detail["trackName"] = core::optional_json(row->track_name);
        detail["carName"] = core::optional_json(row->car_name);
        detail["lapsProcessed"] = row->laps_count ? core::Json(*row->laps_count) : core::Json(nullptr);
        files::emit_file_activity(services.app, "sync_queued", id, row->file_name, detail);
        emit_operation_progress(services.app, *operation);
    }
}

}  // namespace

void emit_operation_progress(const files::EventEmitter& app, const core::OperationState& operation) {
    files::emit_operation_progress(app, kProgressEvent, operation);
}

// Gives true when the operation now belongs to the upload slot, and the caller must then neither
// finish nor remove it. False comes only when the pending counts were read and nothing waits;
// unreadable counts still hand over, with the counters untouched.
core::async::Task<bool> hand_over_to_upload_phase(core::OperationHandle operation, storage::LocalDatabase database,
                                                  core::SyncState& sync, files::EventEmitter app, std::string log_prefix) {
    storage::PendingUploads pending;
    {
        auto lock = co_await database.lock_async();
        pending = storage::pending_upload_total(*lock);
    }
    if (pending.readable && !pending.anything_waiting) co_return false;
    if (pending.readable) {
        operation->set_total(pending.total);
        operation->set_completed(0);
        operation->set_failed(0);
        operation->set_sessions_synced(0);
        operation->set_current_item(std::nullopt);
    }
    // Counts that cannot be read keep the operation alive as it stands.
    const auto snapshot = operation->snapshot();
    // The snapshot is taken before the slot gets the operation, so the event shows the counters as
    // they stood at the hand-over even if the upload phase changes them at once.
    sync.upload_slot().hand_over(operation);
    if (app) app(kProgressEvent, core::operation_progress_to_json(snapshot));
    logger<"ibt::batch">()->info("{} Operation kept alive for upload phase ({} pending items)", log_prefix, snapshot.total);
    co_return true;
}

core::async::Task<void> process_ibt_batch_file(IbtBatchServices services, core::OperationHandle operation,
                                            std::string file_id,
                                            std::shared_ptr<core::async::Mutex<std::vector<std::string>>> successful_ids) {
    // The id stands in as the displayed item when the row is missing or cannot be read; processing
    // is still attempted.
    std::string item = file_id;
    {
        auto lock = co_await services.files.database.lock_async();
        auto row = storage::get_ibt_file_by_id(*lock, file_id);
        if (row && *row) item = (*row)->file_name;
    }
    operation->set_current_item(std::move(item));
    emit_operation_progress(services.app, *operation);

    // A failure comes back as a value and is recorded on the operation, so one bad file does not
    // end the job with an exception.
    auto outcome = co_await process_single_ibt_file(services.files, file_id, services.app);
    if (outcome) {
        operation->add_completed();
        operation->add_laps_found(clamp_u32(outcome->laps_stored));
        // The list is shared between jobs, hence the lock around the push. Ids are added as files
        // finish, which need not be the order requested.
        successful_ids->lock()->push_back(file_id);
    } else {
        operation->add_failed();
        operation->push_error(std::move(outcome.error()));
    }
    emit_operation_progress(services.app, *operation);
}

// The parameters are taken by value because the spawned chain outlives the call that started it.
core::async::Task<void> run_process_sync_chain(IbtBatchServices services, std::vector<std::string> file_ids,
                                               core::OperationHandle operation) {
    // Held while files are processed and during the hand-over; the early return below releases it
    // through its destructor, the other path by an explicit reset.
    std::optional<files::ProcessingActivityGuard> activity =
        files::enter_processing_activity(services.activity, files::ProcessingSource::iracing_manual);

    co_await services.wait(kStartDelay);
    operation->set_phase(core::OperationPhase::processing);
    emit_operation_progress(services.app, *operation);

    auto successful_ids = std::make_shared<core::async::Mutex<std::vector<std::string>>>();
    core::OperationBatchRules rules;
    // The pause is asked about through this hook. The services are copied into the closure and
    // again into the coroutine, so neither depends on this frame's copy.
    rules.hold = [services](const core::OperationHandle& op) { return hold_while_processing_paused(services, op); };
    // The chain goes on to the hand-over; it settles the phase itself.
    rules.complete_when_done = false;
    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such a closure twice.
    std::function<core::async::Task<void>(std::string)> job = [services, operation,
                                                               successful_ids](std::string file_id) {
        return process_ibt_batch_file(services, operation, std::move(file_id), successful_ids);
    };
    co_await core::run_operation_batch(operation, std::move(file_ids), kBatchAdmissions, std::move(job),
                                       std::move(rules));
    // Copied out so that the list's lock is not held across the awaits below.
    const std::vector<std::string> successful = *successful_ids->lock();
    const auto n = clamp_u32(successful.size());
    logger<"ibt::batch">()->info("[chain] Processing done. cancelled={} successful_ids={}", operation->cancelled(), n);

    // With no successes, for example an empty request or files that all failed, the sync part is
    // skipped and the operation goes straight to its end.
    if (!operation->cancelled() && n > 0) {
        // A missing sync state counts as signed out, which is what allows the hand-over below to
        // dereference it.
        const bool signed_in = services.sync && services.sync->signed_in();
        bool auto_sync = false;
        {
            auto lock = co_await services.files.database.lock_async();
            const core::Clock& clock =
                services.files.clock != nullptr ? *services.files.clock : storage::system_clock();
            auto settings = storage::load_ibt_settings(*lock, clock);
            // Settings that cannot be read count as auto-sync off.
            auto_sync = settings && settings->auto_sync_after_process;
        }
        logger<"ibt::batch">()->info("[chain] Checking conditions: logged_in={} auto_sync={}", signed_in, auto_sync);
        if (!signed_in) {
            logger<"ibt::batch">()->info("[chain] Not logged in — skipping sync chain");
            emit_app_log(services.app, "log.process.completeSignIn", n, std::nullopt);
        } else if (!auto_sync) {
            logger<"ibt::batch">()->info("[chain] auto_sync disabled — skipping sync chain");
            emit_app_log(services.app, "log.process.completeAutoSyncOff", n, "openFileManager");
        } else {
            co_await mark_for_sync(services, operation, successful);
            const bool kept_alive = co_await hand_over_to_upload_phase(operation, services.files.database,
                                                                       *services.sync, services.app, "[chain]");
            // The loop is woken whether or not the operation was kept alive, and only after the
            // hand-over, so the slot is already filled when it runs.
            services.sync->wake_sync_loop();
            logger<"ibt::batch">()->info("[chain] Process→Sync chain complete: queued {} files, woke sync loop", n);
            if (kept_alive) co_return;  // the operation now belongs to the upload phase
        }
    }

    // Released before the final event and the linger, so the wait at the end does not count as
    // processing.
    activity.reset();
    // A cancelled operation is not overwritten with the complete phase.
    if (!operation->cancelled()) operation->set_phase(core::OperationPhase::complete);
    operation->set_current_item(std::nullopt);
    const auto final_snapshot = operation->snapshot();
    logger<"ibt::batch">()->info("[chain] Final ibt:progress: phase={} total={} completed={} failed={}",
                   core::operation_phase_text(final_snapshot.phase), final_snapshot.total, final_snapshot.completed,
                   final_snapshot.failed);
    if (services.app) services.app(kProgressEvent, core::operation_progress_to_json(final_snapshot));
    // The finished operation stays in the registry for this time, so its end state can still be
    // looked up before it is removed.
    co_await services.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFinishedOperationLinger));
    if (services.registry) services.registry->remove_operation(operation->operation_id());
}

// Needs a registry, which is used here without a null test. The operation exists before the chain
// is spawned, so the id in the reply is already registered.
std::string process_ibt_files(const IbtBatchServices& services, std::vector<std::string> file_ids) {
    // Counted before the list is moved into the chain, since the reply needs it afterwards.
    const std::uint32_t total = clamp_u32(file_ids.size());
    core::OperationHandle operation = services.registry->create_operation(total);
    core::async::spawn(services.executor, "process_ibt_files",
                       run_process_sync_chain(services, std::move(file_ids), operation));
    core::OperationBatchResult reply;
    reply.operation_id = operation->operation_id();
    reply.total = total;
    return core::write_json(core::operation_batch_result_to_json(reply));
}

}  // namespace zv::ibt
