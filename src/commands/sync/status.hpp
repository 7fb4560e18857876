#pragma once

// What the front end polls for its status bar and home screen: whether
// iRacing runs, the sign-in state, the newest fully uploaded session, the
// upload backlog and the upload state in one reply; the backend's
// reachability; the database's counts. Status calls that arrive together
// share one computation instead of queueing on the database.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/operations.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::commands {

// Whether iRacing runs, as last observed. When it stops, the iRacing file
// watcher is woken once to retry the files it deferred while the simulator
// held them.
class IracingRunning {
public:
    explicit IracingRunning(std::function<void()> wake_watcher) : wake_watcher_(std::move(wake_watcher)) {}
    // Records yes or no; unknown keeps the stored value. Returns what is stored now.
    bool record(std::optional<bool> observation);

private:
    std::mutex mutex_;
    bool running_ = false;
    std::function<void()> wake_watcher_;
};

// The one status computation in progress, which later calls join until it
// has taken the database.
class StatusFlights {
public:
    struct Flight;
    std::mutex mutex;
    std::shared_ptr<Flight> current;
};

struct StatusState {
    std::shared_ptr<sync::SyncService> service;
    std::shared_ptr<std::atomic<bool>> auto_sync_paused;
    std::shared_ptr<IracingRunning> iracing_running;
    // The live iRacing source's view: yes, no, or unknown when it cannot be
    // read without waiting. Empty: no live source, which reads as no.
    std::function<std::optional<bool>()> probe_iracing;
    std::shared_ptr<StatusFlights> flights = std::make_shared<StatusFlights>();
};

// The status reply; a database failure gives its text, shared with the calls that joined.
core::async::Task<CommandReply> get_status(StatusState state);
// {isOnline, consecutiveFailures, checking, secondsSinceLastSuccess}; never fails.
CommandReply get_connectivity_status(const sync::BackendConnection& backend);
// {sessions, laps, pendingSync}: sessions and laps not deleted, and what waits or is held back.
core::async::Task<CommandReply> get_db_stats(storage::LocalDatabase db);

// "m:ss.mmm" of a lap time in milliseconds (83456 -> "1:23.456").
std::string lap_time_text(std::uint32_t ms);

// The 64 hex digits naming the account's navigation state in the front end.
std::string navigation_account_key(const core::AccountKey& account);

// A sync failure as a command's error text (the command error's JSON).
std::string sync_error_reply(sync::SyncError error);

}  // namespace zv::commands
