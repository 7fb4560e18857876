/*
 * Registers the two local programme-result reads as rows of the command table. Each row pairs a
 * command name with an entry function, which decodes the arguments and starts a coroutine through
 * file_command. The coroutine gets only the local read access taken from the sync service, not the
 * service itself.
 */
#include "commands/command_rows.hpp"

#include "commands/races/program_results.hpp"

#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kProgrammeResultOwner = CommandOwner::programmes;

void program_results_for_session(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string session_id) {
            // The id is moved into a by-value coroutine parameter, so the task owns it after this
            // lambda's own argument is gone.
            return commands::program_results_for_session(commands::local_read_of(s.sync_service),
                                                         std::move(session_id));
        },
        arg("sessionId"));
}

void program_unlinked_results(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) {
        return commands::program_unlinked_results(commands::local_read_of(s.sync_service));
    });
}

}  // namespace

// An answer text here describes what the command writes; changing a view's fields means changing
// it too.
std::vector<CommandRow> programme_result_command_rows() {
    return {
        {"program_results_for_session", kProgrammeResultOwner, ExecutionClass::task, program_results_for_session,
         {.summary = "The programme results linked to one stored session, grouped by activation.",
          .args = "sessionId: string",
          .answer = "ProgrammeResultView[]; rejects with a command error"}, kNeedsAppState},
        {"program_unlinked_results", kProgrammeResultOwner, ExecutionClass::task, program_unlinked_results,
         {.summary = "The account's 50 newest programme results still linked to no session an hour after they closed.",
          .answer = "ProgrammeResultView[] ([] signed out); rejects with a command error"}, kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
