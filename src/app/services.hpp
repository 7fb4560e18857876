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
#include "kernel/live_objective.hpp"
#include "kernel/live_reads.hpp"
#include "live_host/demand_owner.hpp"
#include "live_host/live_service.hpp"
#include "live_host/notice_preference.hpp"
#include "overlays/controller/app_host.hpp"
#include "overlays/editor/editor_draft.hpp"
#include "overlays/editor/editor_window.hpp"
#include "overlays/proposals/proposal_store.hpp"
#include "readout/scene/scene_repository.hpp"
#include "programmes/commands.hpp"
#include "storage/local_database.hpp"
#include "strategy/strategy_policy_commands.hpp"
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
struct LiveResultWriterSlot;
struct InterfaceLanguage;
struct TrayMenu;
struct TrayIcon;
struct DeckDeviceSettingsService;
struct EngineerServices;
namespace dashboard {
class DashboardService;
}

// Placed by the start-up hook, before setup runs.
struct StartServices {
    Slot<RecoveryBootMarker> recovery_boot;
    Slot<UiZoomState> ui_zoom;
    Slot<storage::LocalDatabase> database;
};

// The live host's pieces; the service and what hangs on it stay empty when
// live observation could not start.
struct LiveServices {
    Slot<live_host::LiveService> service;
    Slot<live_host::LiveDemandOwner> demand_owner;
    Slot<live_host::TelemetryNoticeState> telemetry_notice;
    Slot<kernel::AnalysisHostState> analysis_host;
    Slot<kernel::ObjectiveHost> objective_host;
    Slot<strategy::StrategyPolicySlot> strategy_policy;
    Slot<LiveResultWriterSlot> result_writer;
};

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
    LiveServices live;
    programmes::ProgrammeServices programmes;
    Slot<dashboard::DashboardService> dashboard;
    Slot<DeckDeviceSettingsService> deck_device_settings;
    // The overlay scene store, opened once at start-up (also when it is unavailable).
    Slot<readout::SceneRepository> overlay_scenes;
    // The engineer's overlay proposals of this run, over the scene store.
    Slot<overlays::ProposalHost> overlay_proposals;
    // The overlay service, while the overlays run.
    Slot<overlays::OverlayService> overlay_service;
    // The one placement editor of the process, made with the scene store.
    Slot<overlays::OverlayEditorHost> overlay_editor;
    // Its window over the simulator's, made with it; the watcher starts with the overlay services.
    Slot<overlays::OverlayEditorWindowController> overlay_editor_window;
    ShellSideServices shell_side;
    // The engineer host and the settings of its remote connection (app/engineer_commands).
    Slot<EngineerServices> engineer;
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

inline const CommandNeed kEngineerNeed{"EngineerServices", [](const Services& s) { return s.engineer.held(); }};

inline const std::array kNeedsAppState{kAppStateNeed};
inline const std::array kNeedsEngineer{kAppStateNeed, kIndexHostNeed, kEngineerNeed};
inline const std::array kNeedsRemoteExercises{kAppStateNeed,  kIndexHostNeed,    kScopedReadsNeed,
                                              kLapHostNeed,   kExerciseHostNeed, kEngineerNeed};
inline const std::array kNeedsComparisons{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kEngineerNeed};

}  // namespace zv::app
