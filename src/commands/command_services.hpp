#pragma once

// The services the commands' rows run on: one record built once at setup.
// Every place is a slot that takes its value once and may be read from any
// thread, because setup fills them while the first calls may already arrive;
// the table is bound only once every row's needs are held.

#include "commands/app_state.hpp"
#include "commands/exercises/historical_exercise.hpp"
#include "commands/history/imported_save_host.hpp"
#include "commands/history/index_host.hpp"
#include "commands/history/lap_host.hpp"
#include "commands/updates/update_staging.hpp"
#include "commands/watcher_context.hpp"
#include "history/retained_analysis.hpp"
#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "workspace/private_stores.hpp"
#include "workspace/scoped_operations.hpp"

#include <array>
#include <functional>
#include <optional>

namespace zv::commands {

// The analysis side's stores and hosts, opened once setup has run.
struct AnalysisServices {
    ipc::Slot<workspace::AnalysisWorkspace> workspace;
    ipc::Slot<ImportedSaveHost> imported_saves;
    ipc::Slot<workspace::ScopedOperationRegistry> scoped_reads;
    ipc::Slot<IndexHostState> index_host;
    ipc::Slot<history::persistent_cache::AnalysisCacheState> analysis_cache;
    ipc::Slot<LapHostState> lap_host;
    ipc::Slot<ExerciseHost> exercise_host;
};

// Whether iRacing runs by the live host's reading (empty: it cannot tell).
struct IracingLiveProbe {
    std::function<std::optional<bool>()> read;
};

struct CommandServices {
    ipc::Slot<AppState> app;
    ipc::Slot<WatcherControls> watcher_controls;
    ipc::Slot<UpdaterStaging> updater_staging;
    AnalysisServices analysis;
    // Placed by the setup before the application state; until then the status
    // reads iRacing as not running, as while live observation is off.
    ipc::Slot<IracingLiveProbe> iracing_live;
};

using CommandNeed = ipc::CommandNeedOf<CommandServices>;

// What rows need, by the names a missing one is reported under.
inline constexpr CommandNeed kAppStateNeed{"AppState", [](const CommandServices& s) { return s.app.held(); }};
inline constexpr CommandNeed kWorkspaceNeed{"AnalysisWorkspace",
                                            [](const CommandServices& s) { return s.analysis.workspace.held(); }};
inline constexpr CommandNeed kImportedSaveHostNeed{
    "ImportedSaveHost", [](const CommandServices& s) { return s.analysis.imported_saves.held(); }};
inline constexpr CommandNeed kScopedReadsNeed{"ScopedOperationRegistry",
                                              [](const CommandServices& s) { return s.analysis.scoped_reads.held(); }};
inline constexpr CommandNeed kIndexHostNeed{"IndexHostState",
                                            [](const CommandServices& s) { return s.analysis.index_host.held(); }};
inline constexpr CommandNeed kExerciseHostNeed{
    "ExerciseHost", [](const CommandServices& s) { return s.analysis.exercise_host.held(); }};
inline constexpr CommandNeed kLapHostNeed{"LapHostState",
                                          [](const CommandServices& s) { return s.analysis.lap_host.held(); }};

inline constexpr std::array kNeedsAppState{kAppStateNeed};
inline constexpr std::array kNeedsIndexedState{kAppStateNeed, kIndexHostNeed};
inline constexpr std::array kNeedsLapReads{kAppStateNeed, kLapHostNeed};
inline constexpr std::array kNeedsImportedSaves{kAppStateNeed, kWorkspaceNeed, kImportedSaveHostNeed,
                                                kScopedReadsNeed};
inline constexpr std::array kNeedsReferenceReads{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed};
inline constexpr std::array kNeedsExercises{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kLapHostNeed,
                                            kExerciseHostNeed};
inline constexpr std::array kNeedsHistoricalAssets{kAppStateNeed, kIndexHostNeed, kScopedReadsNeed, kLapHostNeed};

// The commands' rows, for the application's command table.
std::span<const ipc::CommandRowOf<CommandServices>> command_rows();

}  // namespace zv::commands
