#include "app/status_commands.hpp"

#include "app/services.hpp"
#include "app/state_command.hpp"
#include "app/tray.hpp"
#include "commands/sync/status.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {

namespace {

constexpr CommandOwner kStatusOwner = CommandOwner::app_services;

// The live host's view of iRacing, read through the application's services.
auto iracing_probe(const Services& services) {
    return [&services](const Invocation&) -> std::expected<std::function<std::optional<bool>()>, Json> {
        return [&services] { return iracing_live_now(services); };
    };
}

void get_status(Services& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::function<std::optional<bool>()> probe) {
            return commands::get_status(commands::StatusState{.service = s.sync_service,
                                                              .auto_sync_paused = s.auto_sync_paused,
                                                              .iracing_running = s.iracing_running,
                                                              .probe_iracing = std::move(probe),
                                                              .flights = s.status_flights});
        },
        iracing_probe(services));
}

}  // namespace

std::vector<CommandRow> status_command_rows() {
    return {
        {"get_status", kStatusOwner, ExecutionClass::task, get_status,
         {.summary = "The status bar: iRacing, sign-in, the newest uploaded session, the backlog and the upload state; "
                     "calls made together share one reading.",
          .answer = "{isIracingRunning, isLoggedIn, authGeneration, navigationAccountKey, isOnline, latestSession, "
                    "pendingUploads, pendingSessions, pendingLaps, uploadState}; rejects with the database error"},
         kNeedsAppState},
    };
}

}  // namespace zv::app
