#pragma once

// The analysis index host: the command that sets the local and the cloud
// sessions and laps of the signed-in account side by side. One build runs at
// a time (the index lock); each build reads the live account scope, lists
// the local catalogue on the blocking pool with the database locked for it,
// reads the cloud manifest, reads the scope again and merges the two sides.
// A scope change at any point between the two scope reads cancels the build.

#include "history/analysis_index.hpp"
#include "history/local_browser.hpp"
#include "workspace/workspace_identity.hpp"
#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/fifo_mutex.hpp"
#include "sync/service.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zv::commands {

inline constexpr std::chrono::seconds kIndexCommandBound{8};
inline constexpr std::chrono::seconds kIndexLockWait{2};
inline constexpr std::chrono::seconds kIndexStepWait{1};

// One index build at a time.
using IndexLock = core::FifoMutex;

// Made once at start-up and kept by the shell as the command's host state.
struct IndexHostState {
    explicit IndexHostState(workspace::WorkspaceIdentity workspace) : identity(std::move(workspace)) {}

    const workspace::WorkspaceIdentity identity;
    IndexLock lock;
    // The local history browser's reads, one at a time.
    IndexLock browser_lock;
};

enum class IndexFailure : std::uint8_t {
    permission_denied = 0,
    workspace_unavailable = 1,
    busy = 2,
    deadline = 3,
    cancelled = 4,
    invalid_data = 5,
    unavailable = 6,
};

// "permissionDenied" ... "unavailable": the command's failure reply.
std::string_view index_failure_value(IndexFailure failure);
// "permission_denied" ... "unavailable": the word the diagnostic logs.
std::string_view index_failure_diagnostic(IndexFailure failure);

// What a build reads through: the account, the cloud and the local database
// of the sync service, the blocking pool, and the clock of its lock waits
// and of the local read's deadline.
struct IndexBuildServices {
    std::shared_ptr<sync::SyncService> sync{};
    core::async::Executor blocking{};
    std::shared_ptr<core::Clock> clock{};
};

core::async::Task<std::expected<history::AnalysisIndex, IndexFailure>> build_analysis_index(
    core::MonotonicTime start, core::MonotonicTime deadline, std::string window_label, IndexBuildServices services,
    std::shared_ptr<IndexHostState> host);

// The command's body: a build within 8 s, the "Vodeviv historical catalogue
// diagnostic" event, then the index's JSON or the failure's word.
core::async::Task<CommandReply> run_analysis_index_command(std::string window_label, IndexBuildServices services,
                                                           std::shared_ptr<IndexHostState> host);

// The local history browser's two commands: within 8 s, from the main
// window, one at a time (the browser lock, waited for at most 2 s), the live
// scope and the database each within 1 s, then the page read on the blocking
// pool under a 3 s budget, raced against an account change ("cancelled")
// and the deadline; the live scope is read once more before the page is
// answered. Failures answer the IndexFailure word.
core::async::Task<CommandReply> list_local_sessions_command(std::string window_label, IndexBuildServices services,
                                                            std::shared_ptr<IndexHostState> host,
                                                            history::BrowserSessionsRequest request);
core::async::Task<CommandReply> list_local_laps_command(std::string window_label, IndexBuildServices services,
                                                        std::shared_ptr<IndexHostState> host,
                                                        history::BrowserLapsRequest request);

}  // namespace zv::commands
