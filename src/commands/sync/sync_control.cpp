/*
 * Turns the front end's sync controls into changes of shared flags, calls on the sync's control
 * object and wake-ups of the sync loop. Flags are stored before the loop is woken, so the woken
 * loop finds the new value. The plain functions answer at once; set_auto_sync_paused and
 * retry_stuck_uploads are coroutines because they wait for the database. Anything read before such
 * a wait may be outdated after it, which is why the retry compares the account epoch again.
 */
#include "commands/sync/sync_control.hpp"

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/account/unowned_sessions.hpp"

#include <algorithm>
#include <utility>

namespace zv::commands {
namespace {

using core::log::logger;

std::string null_reply() { return std::string(kNullReply); }

// An empty emitter is allowed; the event is then dropped and the command still succeeds.
void emit(const SyncControlState& state, std::string_view event, const core::Json& payload) {
    if (state.emit) state.emit(event, payload);
}

core::SyncControl& control(const SyncControlState& state) { return state.service->state->control(); }

// Clears the user's hold on the cycle in flight and lets a held cycle go on.
void release_cycle(const SyncControlState& state) { control(state).resume(); }

}  // namespace

// Takes the state by value because the coroutine outlives its call while it waits for the
// database.
core::async::Task<CommandReply> set_auto_sync_paused(SyncControlState state, bool paused) {
    state.auto_sync_paused->store(paused);
    if (paused) {
        control(state).pause();
        logger<"commands::divuved">()->info("[set_auto_sync_paused] Auto-sync paused (in-flight sync will pause)");
    } else {
        // Releases a held cycle first, then wakes the loop, which covers both a cycle stopped
        // midway and a loop that is idle.
        release_cycle(state);
        state.service->state->wake_sync_loop();
        logger<"commands::divuved">()->info("[set_auto_sync_paused] Auto-sync resumed (sync loop notified)");
    }
    {
        // Taken only after the flags are set, so a busy database delays the saving but not the
        // pause itself.
        auto lock = co_await state.service->db.lock_async();
        // Loads the whole settings row, changes one field and saves it under the same lock, which
        // keeps the other settings as they were. If loading fails nothing is written.
        if (auto settings = storage::load_ibt_settings(*lock)) {
            settings->auto_sync_paused = paused;
            if (auto saved = storage::save_ibt_settings(*lock, *settings); !saved) {
                logger<"commands::divuved">()->warn("[set_auto_sync_paused] Failed to persist: {}",
                                                    saved.error().text());
            }
        }
    }
    // Sent whether or not the choice was saved, since the flag in memory already has the new
    // value.
    emit(state, "sync:auto-paused", core::Json{{"paused", paused}});
    co_return null_reply();
}

CommandReply set_processing_paused(const SyncControlState& state, bool paused) {
    // Lives in memory only; unlike the automatic sync flag it is not written to the settings row.
    state.processing_paused->store(paused);
    logger<"commands::divuved">()->info("[set_processing_paused] Processing {}", paused ? "paused" : "resumed");
    emit(state, "ibt:processing-paused", core::Json{{"paused", paused}});
    return null_reply();
}

CommandReply pause_sync(const SyncControlState& state) {
    // Holds the cycle without touching auto_sync_paused, so resume_sync alone undoes it.
    control(state).pause();
    logger<"commands::divuved">()->info("[pause_sync] Sync pause requested by user");
    return null_reply();
}

CommandReply resume_sync(const SyncControlState& state) {
    release_cycle(state);
    logger<"commands::divuved">()->info("[resume_sync] Sync resume requested by user");
    return null_reply();
}

CommandReply cancel_sync(const SyncControlState& state) {
    control(state).cancel();  // wakes a held cycle, which then sees the cancellation at once
    logger<"commands::divuved">()->info("[cancel_sync] Sync cancelled by user");
    return null_reply();
}

CommandReply trigger_sync(const SyncControlState& state) {
    if (!state.service->state->signed_in()) return std::unexpected(std::string("Not authenticated"));
    logger<"commands::divuved">()->info("[trigger_sync] Manual sync triggered from frontend");
    // Marks the request before the wake-up so the loop can tell it from an ordinary wake.
    // auto_sync_paused stays as it is, though a hold on the current cycle is lifted.
    state.manual_sync_requested->store(true);
    release_cycle(state);
    state.service->state->wake_sync_loop();
    return null_reply();
}

CommandReply get_sync_state(const SyncControlState& state) {
    // The flags are read one after another, so a change made meanwhile may show in some fields and
    // not in others.
    const core::Json reply{{"isPaused", control(state).paused()},
                           {"isSyncing", state.service->state->sync_in_progress()},
                           {"autoSyncPaused", state.auto_sync_paused->load()},
                           {"isProcessing", state.activity->lock()->busy},
                           {"processingPaused", state.processing_paused->load()}};
    return reply.dump();
}

core::async::Task<CommandReply> retry_stuck_uploads(SyncControlState state,
                                                    std::optional<std::vector<std::string>> session_ids) {
    sync::SyncService& service = *state.service;
    // Epoch and account are taken before the wait; they decide whose laps this call is about.
    const std::uint64_t epoch = service.backend.account_epoch.load();
    const std::optional<core::AccountKey> account = core::current_account(*service.state);
    std::uint32_t count = 0;
    {
        auto lock = co_await service.db.lock_async();
        // Checked with the database held and before any write: if the epoch went from 4 to 5
        // during the wait, the call ends as CANCELLED.
        if (service.backend.account_epoch.load() != epoch) {
            co_return std::unexpected(
                core::command_error_to_json(core::make_command_error("CANCELLED", "Account changed. Refresh History.")));
        }
        storage::Result<std::uint32_t> reset = 0U;
        if (!account) {
            // Without an account the reset has no owner condition: the list
            // of sessions that belong to nobody is what bounds it.
            auto unowned = storage::unowned_session_ids(*lock);
            if (!unowned) co_return std::unexpected(database_error_text(unowned.error()));
            if (session_ids) {
                // Keeps only requested sessions that are also unowned: with A, B, C unowned and B,
                // D requested, just B remains. Without a request list all unowned sessions stay.
                std::erase_if(*unowned, [&](const std::string& id) {
                    return std::find(session_ids->begin(), session_ids->end(), id) == session_ids->end();
                });
            }
            reset = storage::reset_stuck_lap_uploads(*lock, std::move(*unowned), std::nullopt);
        } else {
            // With an account, the scope limits the reset, so the requested ids go through
            // unfiltered.
            reset = storage::reset_stuck_lap_uploads(
                *lock, session_ids, storage::account_scope_of(*account));
        }
        if (!reset) co_return std::unexpected(database_error_text(reset.error()));
        count = *reset;
    }
    // With nothing put back there is no new work, so the loop is left asleep.
    if (count > 0) {
        logger<"commands::divuved">()->info("[retry_stuck_uploads] {} lap(s) re-queued", count);
        service.state->wake_sync_loop();
    }
    co_return std::to_string(count);
}

}  // namespace zv::commands
