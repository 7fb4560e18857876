/*
 * Registers the metadata command and adapts an invocation to its body. The handler spawns a task
 * that works on the decoded request, obtains the lap read services, runs the body and converts its
 * reply.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "commands/history/history_metadata.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kHistoryMetadataOwner = CommandOwner::analysis_reads;

void get_divuved_history_metadata(CommandServices& services, Invocation&& inv) {
    // `services` is captured by reference, so it has to outlive the spawned task.
    spawn_command_task(
        std::move(inv), request_arg<history::decode_history_metadata_request>,
        [&services](history::HistoryMetadataInput request, Invocation& call) -> core::async::Task<Reply> {
            // If the services cannot be had, their error is the reply and the body never runs.
            ZV_CO_TRY(auto reached, lap_read_services(services, call));
            // The window label goes along because the body itself refuses windows other than
            // "main".
            auto reply = co_await commands::get_divuved_history_metadata_body(call.window_label, std::move(request),
                                                                              std::move(reached));
            co_return to_reply(std::move(reply));
        });
}

}  // namespace

std::vector<CommandRow> history_metadata_command_rows() {
    return {
        {"get_divuved_history_metadata", kHistoryMetadataOwner, ExecutionClass::task, get_divuved_history_metadata,
         {.summary = "Reads the catalogue metadata of one stored session, or of one lap of it, local or cloud, for the "
                     "signed-in account's scope.",
          .args = "request: HistoryMetadataRequest",
          .answer = "HistoryMetadataReply {schemaVersion, selection, reason, metadata}; rejects with "
                    "\"permissionDenied\", \"busy\", \"invalidSelection\" or \"workspaceUnavailable\""},
         kNeedsLapReads},
    };
}

}  // namespace zv::commands::rows
