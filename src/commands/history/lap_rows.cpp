/*
 * Connects the command that reads one stored lap to the read itself. The table row names the
 * handler, which decodes the request argument and spawns a task. That task gathers what the read
 * needs from the application's services, awaits the read and turns its outcome into the command's
 * reply. If the application state or the lap host is not held, the task ends with that error and
 * no read begins.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "workspace/private_stores.hpp"
#include "commands/history/lap_host.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kLapReadOwner = CommandOwner::analysis_reads;

void get_divuved_analysis_lap(CommandServices& services, Invocation&& inv) {
    // The lambda holds the services by reference, so they must outlive the spawned task.
    spawn_command_task(
        std::move(inv), request_arg<history::decode_lap_read_request>,
        [&services](history::LapReadRequest request, Invocation& call) -> core::async::Task<Reply> {
            ZV_CO_TRY(auto reached, lap_read_services(services, call));
            auto reply = co_await commands::get_divuved_analysis_lap_body(call.window_label, std::move(request),
                                                                          std::move(reached));
            co_return to_reply(std::move(reply));
        });
}

}  // namespace

std::expected<commands::LapReadServices, Json> lap_read_services(const CommandServices& services, const Invocation& call) {
    const auto app_state = ZV_TRY(held_arg(services.app, call, "state"));
    auto host = ZV_TRY(held_arg(services.analysis.lap_host, call, "host"));
    commands::LapReadServices reached{.account = app_state->sync_service,
                                      .workspace = {},
                                      .host = std::move(host),
                                      .blocking = app_state->blocking};
    // A missing workspace is not an error at this point: the identity stays value-initialised and
    // is passed on like that.
    if (auto workspace = services.analysis.workspace.get()) reached.workspace = workspace->identity;
    return reached;
}

std::vector<CommandRow> lap_command_rows() {
    return {
        {"get_divuved_analysis_lap", kLapReadOwner, ExecutionClass::task, get_divuved_analysis_lap,
         {.summary = "Reads one stored lap, local or cloud, for the signed-in account's scope and tells its state "
                     "with the summary of its samples.",
          .args = "request: LapReadRequest",
          .answer = "LapReadReply {schemaVersion, selection, state, reason, artifact, metadataRevision, owner}; "
                    "rejects with \"permissionDenied\", \"busy\", \"invalidSelection\" or \"workspaceUnavailable\""},
         kNeedsLapReads},
    };
}

}  // namespace zv::commands::rows
