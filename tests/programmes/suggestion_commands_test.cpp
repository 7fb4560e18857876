/*
 * Runs the dismiss command from the command table against a real controller, with the live side
 * and the event output replaced by lambdas. The session key goes from the live side through the
 * row's entry into the controller's set of dismissals, and the answer comes back through the
 * responder. One test supplies a key and the other an error, and both compare the answer, the
 * stored pairs and the emitted events.
 */
#include "programmes/commands.hpp"

#include "core/async_impl.hpp"
#include "programmes/programme_error.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::programmes {
namespace {

using core::Json;

// The dismissal as the command table runs it, on a record whose live side
// answers `key`; the answer is awaited through the call's responder.
struct DismissCall {
    ipc::Answer answer;
    std::set<std::pair<std::string, std::string>> dismissed;
    std::vector<Json> events;
};

DismissCall dismiss_with(std::expected<std::string, ProgrammeError> key) {
    // A coroutine lambda reads its captures from the closure object and not from the coroutine
    // frame, so the closure has to live until the task has finished.
    ProgrammeServices services(ProgrammeLiveSide{
        .session_key = [key]() -> core::async::Task<std::expected<std::string, ProgrammeError>> { co_return key; },
    });
    auto controller = std::make_shared<ProgrammeController>(nullptr);
    services.controller.place(controller);
    DismissCall seen;
    services.front_end.place(std::make_shared<ProgrammeFrontEnd>(ProgrammeFrontEnd{
        .data_folder = {},
        .emit = [&seen](std::string_view, const Json& payload) { seen.events.push_back(payload); },
    }));

    const ipc::CommandRowOf<ProgrammeServices>* row = nullptr;
    // A renamed or removed row fails the expectation and returns an empty result, so the null
    // pointer is not used.
    for (const auto& candidate : programme_suggestion_command_rows()) {
        if (candidate.name == "program_dismiss_suggestion") row = &candidate;
    }
    EXPECT_NE(row, nullptr);
    if (row == nullptr) return seen;
    // The responder holds a reference to this promise, so it must stay alive until the answer has
    // come. A promise takes one value only; a second answer would throw.
    std::promise<ipc::Answer> answered;
    row->entry(services, ipc::Invocation{
                             .command = "program_dismiss_suggestion",
                             .args = Json{{"raceEventId", "race-1"}},
                             .window_label = "main",
                             .app = nullptr,
                             .responder = ipc::Responder([&answered](ipc::Answer a) { answered.set_value(std::move(a)); },
                                                         Json("dropped")),
                         });
    seen.answer = answered.get_future().get();
    // Read only after the answer has arrived and through the controller's lock, so the copy
    // includes what the command stored.
    seen.dismissed = lock_programme_controller(*controller)->suggestions.dismissed;
    return seen;
}

TEST(ProgrammeSuggestionDismissal, TheLiveSessionKeyFromTheLiveSideIsDismissedUnder) {
    const DismissCall call = dismiss_with(std::string("session-7"));
    ASSERT_TRUE(call.answer.ok) << call.answer.value;
    EXPECT_TRUE(call.answer.value.is_null());
    // The pair is session key first, then race. The key comes from the live side alone, since the
    // command's arguments name only the race.
    EXPECT_EQ(call.dismissed, (std::set<std::pair<std::string, std::string>>{{"session-7", "race-1"}}));
    EXPECT_EQ(call.events, (std::vector<Json>{Json{{"reason", "dismissed"}}}));
}

TEST(ProgrammeSuggestionDismissal, ABusyLiveStateRefusesAndDismissesNothing) {
    const DismissCall call = dismiss_with(std::unexpected(ProgrammeError{ProgrammeErrorCode::live_busy, ""}));
    ASSERT_FALSE(call.answer.ok);
    // The refusal carries the formatted error as its value. Nothing is stored and no event goes
    // out.
    EXPECT_EQ(call.answer.value, Json(format_programme_error({ProgrammeErrorCode::live_busy, ""})));
    EXPECT_TRUE(call.dismissed.empty());
    EXPECT_TRUE(call.events.empty());
}

}  // namespace
}  // namespace zv::programmes
