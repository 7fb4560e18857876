#pragma once

// The application's services: one typed place for each, in the parts that
// fill them. The start-up hook fills the start part, setup the rest before it
// binds the command table; the live host and the programme bindings fill
// theirs when they are made, which is why every place is a slot that takes
// its value once and may be read from any thread.

#include "app/app_state.hpp"
#include "app/command_row.hpp"
#include "app/service_stops.hpp"
#include "commands/historical_exercise.hpp"
#include "commands/imported_save_host.hpp"
#include "commands/index_host.hpp"
#include "commands/lap_host.hpp"
#include "commands/update_staging.hpp"
#include "engineer/engineer_services.hpp"
#include "history/retained_analysis.hpp"
#include "live_host/live_services.hpp"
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

// The analysis side's stores and hosts, opened once setup has run.
struct AnalysisServices {
    Slot<workspace::AnalysisWorkspace> workspace;
    Slot<commands::ImportedSaveHost> imported_saves;
    Slot<workspace::ScopedOperationRegistry> scoped_reads;
    Slot<commands::IndexHostState> index_host;
    Slot<history::persistent_cache::AnalysisCacheState> analysis_cache;
    Slot<commands::LapHostState> lap_host;
    Slot<commands::ExerciseHost> exercise_host;
};

struct Services;

// What the live commands take of the application: the overlays they hide and
// rearm, and the account their policy commands are scoped by (app/live_app_side).
live_host::LiveAppSide live_app_side(Services& services);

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
    Slot<AppState> app;
    Slot<WatcherControls> watcher_controls;
    Slot<commands::UpdaterStaging> updater_staging;
    AnalysisServices analysis;
    live_host::LiveServices live{live_app_side(*this)};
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

// What rows need, by the names a missing one is reported under.
inline const CommandNeed kAppStateNeed{"AppState", [](const Services& s) { return s.app.held(); }};
inline const CommandNeed kWorkspaceNeed{"AnalysisWorkspace",
                                            [](const Services& s) { return s.analysis.workspace.held(); }};
inline const CommandNeed kImportedSaveHostNeed{"ImportedSaveHost",
                                                   [](const Services& s) { return s.analysis.imported_saves.held(); }};
inline const CommandNeed kScopedReadsNeed{"ScopedOperationRegistry",
                                              [](const Services& s) { return s.analysis.scoped_reads.held(); }};
inline const CommandNeed kIndexHostNeed{"IndexHostState",
                                            [](const Services& s) { return s.analysis.index_host.held(); }};
inline const CommandNeed kExerciseHostNeed{"ExerciseHost",
                                             [](const Services& s) { return s.analysis.exercise_host.held(); }};
inline const CommandNeed kLapHostNeed{"LapHostState", [](const Services& s) { return s.analysis.lap_host.held(); }};

inline const CommandNeed kEngineerNeed{"EngineerServices", [](const Services& s) { return s.engineer.host.held(); }};

inline const std::array kNeedsAppState{kAppStateNeed};
inline const std::array kNeedsIndexedState{kAppStateNeed, kIndexHostNeed};
inline const std::array kNeedsLapReads{kAppStateNeed, kLapHostNeed};
inline const std::array kNeedsImportedSaves{kAppStateNeed, kWorkspaceNeed, kImportedSaveHostNeed,
                                                kScopedReadsNeed};
inline const std::array kNeedsReferenceReads{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed};
inline const std::array kNeedsExercises{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kLapHostNeed,
                                        kExerciseHostNeed};
inline const std::array kNeedsRemoteExercises{kAppStateNeed,  kIndexHostNeed,    kScopedReadsNeed,
                                              kLapHostNeed,   kExerciseHostNeed, kEngineerNeed};
inline const std::array kNeedsComparisons{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kEngineerNeed};
inline const std::array kNeedsHistoricalAssets{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kLapHostNeed};

}  // namespace zv::app
