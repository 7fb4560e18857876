#pragma once

// The restart that installs a staged update: it waits briefly for cloud sync
// and otherwise leaves the update staged, waits up to an hour for telemetry
// processing and then restarts by itself, refuses while stint results are
// unsaved, and proves the staged file unchanged before its bytes go to the
// installer. Every outcome reaches the front end as an event.

#include "commands/updates/update_check.hpp"
#include "commands/updates/update_staging.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/sync_state.hpp"
#include "files/processing_activity.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zv::commands {

inline constexpr std::chrono::seconds kRestartSyncDrain{3};
inline constexpr std::chrono::milliseconds kRestartSyncPoll{100};
inline constexpr std::chrono::seconds kDeferredRestartLimit{3'600};
inline constexpr std::chrono::seconds kDeferredRestartPoll{2};
inline constexpr std::chrono::seconds kRestartWatchdog{5};

struct RestartServices {
    // Null: the updater's staging was never registered.
    std::shared_ptr<UpdaterStaging> staging;
    // Null: the application state is missing. Its permit keeps full update
    // checks and the restart apart.
    std::shared_ptr<UpdaterState> updater;
    std::shared_ptr<files::ProcessingActivity> activity;
    core::SharedSyncState sync;
    std::shared_ptr<core::Clock> clock;
    core::async::Executor executor;
    core::async::Executor blocking;
    core::EventEmitter emit;
    // Stops live observation; true when stint results stay unsaved.
    std::function<bool()> results_unsaved;
    // Tells the user why the update waits for those results.
    std::function<void()> show_unsaved_results;
    // Hands the verified bytes to the installer, which ends the process on
    // success; it returns an error, or nothing when the process went on.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> install;
    // Asks the shell to start the program again.
    std::function<void()> restart_shell;
};

// Installs the staged update; `expected_identity` is that of the staged update
// a deferred restart waits for (none from the front end). A request while
// another restart or a full update check runs, or for an update no longer
// staged, does nothing.
core::async::Task<void> restart_to_install(RestartServices services, std::optional<std::uint64_t> expected_identity);

}  // namespace zv::commands
