/*
 * Handles the front end's wish to stop seeing a race's proposed preparation. The command finds the
 * key of the current live session, records the dismissal for that key and race in the controller,
 * and then tells the front end to refresh. The key is read before the controller is locked, so the
 * lock is not held while the read waits.
 */
#include "programmes/commands.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "programmes/programme_suggestions.hpp"

#include <array>
#include <string>
#include <utility>

namespace zv::programmes {

namespace {

using core::Json;
using core::async::Task;
using ipc::CommandOwner;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

constexpr CommandOwner kProgrammeSuggestionOwner = CommandOwner::programmes;

struct DismissArgs {
    std::string race_event_id;
    std::shared_ptr<ProgrammeController> controller;
};

// Both parts are required; the first that fails ends the decoding with its refusal.
std::expected<DismissArgs, Json> decode_dismiss(const ProgrammeServices& services, const Invocation& call) {
    DismissArgs args;
    args.race_event_id = ZV_TRY(ipc::json_arg<std::string>(call, "raceEventId"));
    args.controller = ZV_TRY(ipc::held_arg(services.controller, call, "controller"));
    return args;
}

// Hides the race for the rest of this live session; sessions without a key
// share the empty one.
void program_dismiss_suggestion(ProgrammeServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return decode_dismiss(services, call); },
        [&services](DismissArgs args, Invocation&) -> Task<Reply> {
            // Without a live side there is no session: the empty key.
            std::string key;
            if (services.live.session_key) {
                auto read = co_await services.live.session_key();
                // A failed key read refuses the command before anything is dismissed, so the race
                // is not hidden under the wrong key.
                if (!read) co_return std::unexpected(Json(format_programme_error(read.error())));
                key = std::move(*read);
            }
            {
                // The block ends the lock before the event is emitted.
                auto controller = lock_programme_controller(*args.controller);
                dismiss_suggestion(*controller, key, args.race_event_id);
            }
            // Without a front end the event is skipped, but the dismissal stands and the command
            // still succeeds.
            if (const auto front_end = services.front_end.get()) {
                front_end->emit(kProgrammeChangedEvent, Json{{"reason", "dismissed"}});
            }
            co_return Json(nullptr);
        });
}

}  // namespace

std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_suggestion_command_rows() {
    static const std::array<ipc::CommandRowOf<ProgrammeServices>, 1> rows = {{
        {"program_dismiss_suggestion", kProgrammeSuggestionOwner, ExecutionClass::task, program_dismiss_suggestion,
         {.summary = "Stops proposing the race's preparation for the rest of the live session.",
          .args = "raceEventId: string",
          .answer = "null; rejects with \"programLiveBusy\"",
          .events = "divuved-program-changed"}},
    }};
    return rows;
}

}  // namespace zv::programmes
