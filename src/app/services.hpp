#pragma once

// The application's services: one typed place for each, in the parts that
// fill them. The start-up hook fills the start part, setup the rest before it
// binds the command table; the live host and the programme bindings fill
// theirs when they are made, which is why every place is a slot that takes
// its value once and may be read from any thread.

#include "app/app_state.hpp"
#include "app/command_row.hpp"
#include "app/service_stops.hpp"
#include "commands/command_services.hpp"
#include "engineer/engineer_services.hpp"
#include "observation/live_services.hpp"
#include "overlays/commands/overlay_services.hpp"
#include "overlays/controller/app_host.hpp"
#include "overlays/editor/editor_draft.hpp"
#include "overlays/editor/editor_window.hpp"
#include "overlays/proposals/proposal_store.hpp"
#include "readout/scene/scene_repository.hpp"
#include "programmes/commands.hpp"
#include "storage/local_database.hpp"
#include "voice/voice_services.hpp"
#include "workspace/private_stores.hpp"
#include "workspace/scoped_operations.hpp"

#include <array>
#include <atomic>
#include <cstdint>

namespace zv::app {

// Held by pointer only: the files that define them take the services in turn.
struct RecoveryBootMarker;
struct UiZoomState;
struct InterfaceLanguage;
struct TrayMenu;
struct TrayIcon;
struct DeckDeviceSettingsService;
namespace dashboard {
class DashboardService;
}

// Placed by the start-up hook, before setup runs.
struct StartServices {
    Slot<RecoveryBootMarker> recovery_boot;
    Slot<UiZoomState> ui_zoom;
    Slot<storage::LocalDatabase> database;
};

struct Services;

// What the live commands take of the application: the overlays they hide and
// rearm, and the account their policy commands are scoped by (app/live_app_side).
observation::LiveAppSide live_app_side(Services& services);

// What the programme commands read of live observation and take of the
// account side (app/programme_live_side).
programmes::ProgrammeLiveSide programme_live_side(Services& services);
programmes::ProgrammeAccountSide programme_account_side(Services& services);

// What the tray, the windows and the quit keep between events.
struct ShellSideServices {
    Slot<TrayMenu> tray_menu;
    Slot<TrayIcon> tray_icon;
    Slot<InterfaceLanguage> interface_language;
    ServiceStops service_stops;
    // Set by the quit's first wait: the exit event's pass after an allowed
    // request must not hold work that overran the bound back a second time.
    std::atomic<bool> running_work_waited_for{false};
    // The main window's last minimised state as the front end was told it (0: not yet told).
    std::atomic<std::uint8_t> main_window_minimised{0};
};

struct Services {
    StartServices start;
    // The application state and the analysis side, which the commands' rows run on.
    commands::CommandServices commands;
    // The names the other features' files reach them by.
    Slot<AppState>& app = commands.app;
    commands::AnalysisServices& analysis = commands.analysis;
    observation::LiveServices live{live_app_side(*this)};
    programmes::ProgrammeServices programmes{programme_live_side(*this), programme_account_side(*this)};
    Slot<dashboard::DashboardService> dashboard;
    Slot<DeckDeviceSettingsService> deck_device_settings;
    // The overlay scene store, the proposals, the overlay service and the placement editor.
    overlays::OverlayServices overlays;
    ShellSideServices shell_side;
    // The engineer's account, workspace identity and host, placed by setup (app/engineer_commands).
    engineer::EngineerServices engineer;
    // The voice command state, placed by the live host once the voice host opened or failed to.
    voice::VoiceServices voice;
};

// What rows need, by the names a missing one is reported under: the
// commands' own needs, read on their part of the services.
inline CommandNeed from_commands(const commands::CommandNeed& need) {
    return {need.what, [held = need.held](const Services& s) { return held(s.commands); }};
}

inline const CommandNeed kAppStateNeed = from_commands(commands::kAppStateNeed);
inline const CommandNeed kScopedReadsNeed = from_commands(commands::kScopedReadsNeed);
inline const CommandNeed kIndexHostNeed = from_commands(commands::kIndexHostNeed);
inline const CommandNeed kExerciseHostNeed = from_commands(commands::kExerciseHostNeed);
inline const CommandNeed kLapHostNeed = from_commands(commands::kLapHostNeed);

inline const CommandNeed kEngineerNeed{"EngineerServices", [](const Services& s) { return s.engineer.host.held(); }};

inline const std::array kNeedsAppState{kAppStateNeed};
inline const std::array kNeedsRemoteExercises{kAppStateNeed,  kIndexHostNeed,    kScopedReadsNeed,
                                              kLapHostNeed,   kExerciseHostNeed, kEngineerNeed};
inline const std::array kNeedsComparisons{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kEngineerNeed};

}  // namespace zv::app
