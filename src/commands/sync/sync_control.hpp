#pragma once

// The front end's hold on the background sync and on file processing:
// pause and resume automatic sync (kept in the settings row), pause, resume
// or cancel the cycle in flight, ask for a sync now, pause processing, put
// laps that used up their upload tries back into the queue, and read the
// flags. None of them runs a sync: they set shared flags and wake the loop or
// the cycle's pause gate.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "files/processing_activity.hpp"
#include "sync/service.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {

// The shared flags these commands change, each also held by the loop or the processing.
struct SyncControlState {
    core::EventEmitter emit;
    std::shared_ptr<sync::SyncService> service;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    std::shared_ptr<std::atomic<bool>> processing_paused;
    std::shared_ptr<std::atomic<bool>> manual_sync_requested;
    std::shared_ptr<files::ProcessingActivity> activity;
};

// Persisting the choice may fail; the command does not (the flag keeps the new value).
core::async::Task<CommandReply> set_auto_sync_paused(SyncControlState state, bool paused);
CommandReply set_processing_paused(const SyncControlState& state, bool paused);
CommandReply pause_sync(const SyncControlState& state);
CommandReply resume_sync(const SyncControlState& state);
CommandReply cancel_sync(const SyncControlState& state);
// "Not authenticated" (plain text) while nobody is signed in.
CommandReply trigger_sync(const SyncControlState& state);
// {isPaused, isSyncing, autoSyncPaused, isProcessing, processingPaused}.
CommandReply get_sync_state(const SyncControlState& state);
// The number of laps put back; signed out only the sessions that belong to
// nobody. An account switch while waiting for the database changes nothing.
core::async::Task<CommandReply> retry_stuck_uploads(SyncControlState state,
                                                    std::optional<std::vector<std::string>> session_ids);

}  // namespace zv::commands
