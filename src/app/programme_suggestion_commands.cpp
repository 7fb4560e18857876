/*
 * Handles the command that stops a race from being suggested during the current live session.
 * Decoding collects the race id and the programme controller; the task then reads the live
 * session, records the dismissal under the controller's lock and tells the front end that the
 * programme changed.
 */
#include "app/programme_suggestion_commands.hpp"

#include "app/services.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "live_host/live_access.hpp"
#include "programmes/programme_error.hpp"
#include "programmes/programme_suggestions.hpp"

#include <string>
#include <utility>
#include <variant>

namespace zv::app {

namespace {

using core::Json;
using core::async::Task;
using ipc::held_arg;
using ipc::json_arg;
using ipc::Reply;

constexpr CommandOwner kProgrammeSuggestionOwner = CommandOwner::programmes;

// Owns its share of the controller, which keeps it alive while the task is suspended on the
// session read.
struct DismissArgs {
    std::string race_event_id;
    std::shared_ptr<programmes::ProgrammeController> controller;
};

std::expected<DismissArgs, Json> decode_dismiss(const Services& services, const Invocation& call) {
    DismissArgs args;
    // The race id is checked first, so its error is the one reported when the controller is
    // unavailable as well.
    args.race_event_id = ZV_TRY(json_arg<std::string>(call, "raceEventId"));
    args.controller = ZV_TRY(held_arg(services.programmes.controller, call, "controller"));
    return args;
}

// Hides the race for the rest of this live session; sessions without a key
// share the empty one.
void program_dismiss_suggestion(Services& services, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return decode_dismiss(services, call); },
        [&services](DismissArgs args, Invocation&) -> Task<Reply> {
            // The session is read before the controller is locked, so the lock is not held across
            // a suspension.
            const auto read = co_await live_host::read_live_session_for_programme(services.live.service.get());
            // While the session is busy its key is unknown, so the command is rejected and nothing
            // is dismissed.
            if (std::holds_alternative<live_host::LiveSessionBusy>(read)) {
                co_return std::unexpected(Json(programmes::format_programme_error(
                    {programmes::ProgrammeErrorCode::live_busy, ""})));
            }
            const auto* session = std::get_if<live_host::ProgrammeLiveSession>(&read);
            {
                // The inner block ends the lock before the event goes out, so whoever reacts to
                // the event is not held up by this task.
                auto controller = programmes::lock_programme_controller(*args.controller);
                programmes::dismiss_suggestion(*controller, session ? session->session_key : std::string(),
                                               args.race_event_id);
            }
            // Without a front end the dismissal still stands and the command still answers null.
            if (const auto front_end = services.programmes.front_end.get()) {
                front_end->emit(programmes::kProgrammeChangedEvent, Json{{"reason", "dismissed"}});
            }
            co_return Json(nullptr);
        });
}

}  // namespace

std::vector<CommandRow> programme_suggestion_command_rows() {
    return {
        {"program_dismiss_suggestion", kProgrammeSuggestionOwner, ExecutionClass::task, program_dismiss_suggestion,
         {.summary = "Stops proposing the race's preparation for the rest of the live session.",
          .args = "raceEventId: string",
          .answer = "null; rejects with \"programLiveBusy\"",
          .events = "divuved-program-changed"}},
    };
}

}  // namespace zv::app
