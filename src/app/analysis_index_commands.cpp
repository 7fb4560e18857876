/*
 * Provides the row of get_divuved_analysis_index and turns a call into a task that builds the
 * index. The handler gives file_command a runner and two argument decoders; the runner bundles the
 * sync service, the blocking executor and a clock, then starts run_analysis_index_command with the
 * window label and the index host.
 */
#include "app/analysis_index_commands.hpp"

#include "app/services.hpp"
#include "app/state_command.hpp"
#include "commands/index_host.hpp"
#include "core/clock.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {

namespace {

constexpr CommandOwner kAnalysisIndexOwner = CommandOwner::analysis_reads;

void get_divuved_analysis_index(Services& services, Invocation&& inv) {
    // The first decoder reads the label from the invocation itself, so it has no failure to
    // report; the host comes from held_arg. Both values are then moved into the runner.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string window, std::shared_ptr<commands::IndexHostState> host) {
            commands::IndexBuildServices services{
                .sync = s.sync_service, .blocking = s.blocking, .clock = std::make_shared<core::SystemClock>()};
            return commands::run_analysis_index_command(std::move(window), std::move(services), std::move(host));
        },
        [](const Invocation& call) -> std::expected<std::string, Json> { return call.window_label; },
        [&services](const Invocation& call) { return held_arg(services.analysis.index_host, call, "host"); });
}

}  // namespace

std::vector<CommandRow> analysis_index_command_rows() {
    return {
        {"get_divuved_analysis_index", kAnalysisIndexOwner, ExecutionClass::task, get_divuved_analysis_index,
         {.summary = "The sessions and laps of the signed-in account on this PC and in the cloud, side by side, "
                     "with how each pair relates.",
          .answer = "AnalysisIndex {schemaVersion, scope, localSnapshotId, cloudSnapshotId, localCompleteness, "
                    "cloudCompleteness, localIssue, cloudIssue, localSessionCount, localLapCount, cloudSessionCount, "
                    "cloudLapCount, entries}; rejects with \"permissionDenied\", \"workspaceUnavailable\", \"busy\", "
                    "\"deadline\", \"cancelled\", \"invalidData\" or \"unavailable\""}, kNeedsIndexedState},
    };
}

}  // namespace zv::app
