/*
 * Puts selected files back in line for upload as one long operation. sync_ibt_files checks the
 * account, registers the operation and spawns requeue_files_for_sync, which takes the files in
 * order under one database lock: it reads the record, checks its status, lets queue_session check
 * the owner and restore the session, then counts and reports the result. A file that fails is
 * recorded on the shared operation and the pass goes on. Afterwards the operation either moves to
 * the upload phase or is ended by finish, and the sync loop is woken if some file was marked.
 */
#include "ibt/requeue.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "ibt/batch_processing.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/time_text.hpp"
#include "files/file_events.hpp"

namespace zv::ibt {

namespace {

constexpr std::chrono::milliseconds kRequeueStartDelay{100};

using core::log::logger;


// The operation counts files in 32 bits, so a larger count stops at the maximum instead of
// wrapping: 4294967296 files give 4294967295, not 0.
std::uint32_t requeue_count_u32(std::size_t n) {
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

// Shared by the missing scope and the foreign session, so that both refusals carry the same code
// and text.
core::CommandError owned_by_other_account() {
    return core::make_command_error(std::string(kSessionOwnedByOtherAccount),
                                    "The session of this file does not belong to the signed-in account.");
}

// The count and the text go in before the progress event, so that the event is built from an
// operation that already holds both. Moving on to the next file is left to the caller.
void fail_file(const RequeueServices& services, core::OperationState& operation, std::string error) {
    operation.add_failed();
    operation.push_error(std::move(error));
    emit_operation_progress(services.app, operation);
}

// The session restored for the file, or the refusal. Laps that could not be
// restored are counted in `held_back`.
std::optional<core::CommandError> queue_session(storage::Connection& connection, const RequeueServices& services,
                                                const std::string& session_id, const std::string& file_name,
                                                const std::optional<storage::AccountScope>& scope,
                                                std::uint32_t& held_back) {
    // Without a scope there is no account to compare an owner with, so the file is refused before
    // anything is read or restored.
    if (!scope) return owned_by_other_account();
    auto owner = storage::session_owner(connection, session_id, *scope);
    if (!owner) return files::database_command_error(std::move(owner.error()));
    // Any answer other than mine is a refusal. The check has to stay ahead of the restore, which
    // would otherwise bring back another account's session.
    if (*owner != storage::SessionOwnership::mine) return owned_by_other_account();

    const core::Clock& clock = services.clock != nullptr ? *services.clock : storage::system_clock();
    auto restored = storage::restore_session_for_resync(connection, session_id, storage::now_text(clock));
    if (!restored) return files::database_command_error(std::move(restored.error()));
    held_back = restored->snapshots.laps_put_back;
    // With 5 laps restored and 2 of them held back both messages are logged; with 5 and 5, and no
    // session restored, only the warning is.
    if (restored->sessions_restored > 0 || held_back < restored->laps_restored) {
        logger<"ibt::requeue">()->info("Restored deleted session {} for re-sync (file: {})", session_id, file_name);
    }
    if (held_back > 0) {
        logger<"ibt::requeue">()->warn("{} lap(s) of session {} could not be restored for re-sync (file: {})", held_back, session_id,
                       file_name);
    }
    return std::nullopt;
}

// Finished without the upload phase: complete, readable for a while, then gone.
core::async::Task<void> finish(const RequeueServices& services, core::OperationHandle operation, bool cancelled) {
    // A cancelled operation got its phase in the marking loop; setting complete here would
    // overwrite it.
    if (!cancelled) {
        operation->set_phase(core::OperationPhase::complete);
        operation->set_current_item(std::nullopt);
    }
    emit_operation_progress(services.app, *operation);
    co_await services.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFinishedOperationLinger));
    services.registry->remove_operation(operation->operation_id());
}

}  // namespace

// The parameters are taken by value because the coroutine goes on after sync_ibt_files has
// returned; references to that function's locals would dangle. finish may take services by
// reference, as it is awaited from this frame.
core::async::Task<void> requeue_files_for_sync(RequeueServices services, std::vector<std::string> file_ids,
                                               core::OperationHandle operation,
                                               std::optional<storage::AccountScope> scope) {
    co_await services.wait(kRequeueStartDelay);
    operation->set_phase(core::OperationPhase::syncing);
    emit_operation_progress(services.app, *operation);

    bool cancelled = false;
    // Becomes true once a file passes all checks, even if some of its laps were held back.
    bool marked = false;
    {
        // One marking pass: no other database work interleaves with it.
        auto lock = co_await services.database.lock_async();
        for (const std::string& id : file_ids) {
            // Tested once before each file, so a file already begun is carried through. If the
            // cancel is seen before the third of five files, the first two stay queued and the
            // other three are not touched.
            if (operation->cancelled()) {
                operation->set_phase(core::OperationPhase::cancelled);
                emit_operation_progress(services.app, *operation);
                cancelled = true;
                break;
            }
            auto read = storage::get_ibt_file_by_id(*lock, id);
            // The outer result tells of a database error, the inner one of an id without a record.
            // Either costs only this file.
            if (!read) {
                fail_file(services, *operation, "Database error: " + read.error().text());
                continue;
            }
            if (!*read) {
                fail_file(services, *operation, "File not found: " + id);
                continue;
            }
            const storage::IbtFileRecord& row = **read;
            operation->set_current_item(row.file_name);
            emit_operation_progress(services.app, *operation);

            // Only these two states can be queued again. The test comes before the session lookup,
            // so a file turned away here leaves its session as it was.
            if (row.status != storage::TelemetryFileStatus::ready &&
                row.status != storage::TelemetryFileStatus::deleted_from_cloud) {
                fail_file(services, *operation,
                          fmt::format("File {} is not ready for sync (status: {})", row.file_name,
                                      storage::file_status_text(row.status)));
                continue;
            }

            std::uint32_t held_back = 0;
            if (const auto session = storage::ibt_file_session(*lock, id)) {
                if (auto refusal = queue_session(*lock, services, *session, row.file_name, scope, held_back)) {
                    const std::string json = core::command_error_to_json(std::move(*refusal));
                    logger<"ibt::requeue">()->warn("sync of file {} refused: {}", row.file_name, json);
                    fail_file(services, *operation, row.file_name + ": " + json);
                    continue;
                }
            }
            // A file without a session has nothing to restore and counts as queued.
            if (held_back > 0) {
                // A partial restore counts as a failure but does not skip the file: the event
                // below still goes out and marked is still set. With 3 laps held back the
                // operation gains one failure and one error text, and restoreSkippedLaps is 3.
                operation->add_failed();
                operation->push_error(
                    fmt::format("{} lap(s) of {} could not be restored for re-sync", held_back, row.file_name));
            } else {
                operation->add_completed();
            }
            core::Json detail = core::Json::object();
            detail["trackName"] = core::optional_json(row.track_name);
            detail["carName"] = core::optional_json(row.car_name);
            detail["lapsProcessed"] = row.laps_count ? core::Json(*row.laps_count) : core::Json(nullptr);
            detail["restoreSkippedLaps"] = held_back;
            files::emit_file_activity(services.app, "sync_queued", id, row.file_name, detail);
            emit_operation_progress(services.app, *operation);
            marked = true;
        }
    }

    // The database lock ended with the block above. Kept until here, it would hold up other
    // database work during the linger in finish.
    if (cancelled) {
        co_await finish(services, operation, true);
    } else {
        bool kept_alive = false;
        if (marked) {
            kept_alive = co_await hand_over_to_upload_phase(operation, services.database, *services.sync,
                                                            services.app, "[sync-cmd]");
        }
        // Runs when no file was marked or the hand-over returned false. After a true result this
        // coroutine neither completes the operation nor removes it.
        if (!kept_alive) co_await finish(services, operation, false);
    }
    // Depends on marked alone, so files queued before a cancel still get their wake-up.
    if (marked) {
        logger<"ibt::requeue">()->info("[sync-cmd] Files marked as syncing, waking sync loop via notify_one()");
        services.sync->wake_sync_loop();
    }
}

// The account check comes first, so a refused command leaves no operation in the registry. The
// reply does not wait for the files; it gives the id under which their progress can be followed.
std::expected<std::string, std::string> sync_ibt_files(const RequeueServices& services,
                                                       std::vector<std::string> file_ids) {
    const auto account = core::current_account(*services.sync);
    if (!account) return std::unexpected(std::string(kSyncNotSignedIn));
    // Taken before file_ids is moved into the coroutine, after which its size can no longer be
    // relied on.
    const std::uint32_t total = requeue_count_u32(file_ids.size());
    core::OperationHandle operation = services.registry->create_operation(total);
    // The scope is fixed when the command arrives, so the files are checked against this account
    // even if the sign-in changes while the operation runs.
    std::optional<storage::AccountScope> scope =
        storage::account_scope_of(*account);
    core::async::spawn(services.executor, "sync_ibt_files",
                       requeue_files_for_sync(services, std::move(file_ids), operation, std::move(scope)));
    core::OperationBatchResult reply;
    reply.operation_id = operation->operation_id();
    reply.total = total;
    return core::write_json(core::operation_batch_result_to_json(reply));
}

}  // namespace zv::ibt
