#include "app/command_table.hpp"

#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "programmes/programme_suggestions.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

shell::Answer call_on(testing::FakeShell& app, const std::string& command, const Json& args) {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    Invocation inv;
    inv.command = command;
    inv.args = args;
    inv.window_label = "main";
    inv.app = &app;
    inv.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); },
                                     "ended without an answer");
    auto future = answer->get_future();
    EXPECT_TRUE(dispatch_command(app, std::move(inv)));
    if (future.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

TEST(ProgrammeSuggestionCommands, DismissalWithoutALiveSessionIsKeptUnderTheEmptyKey) {
    testing::FakeShell app;
    const auto answer = call_on(app, "program_dismiss_suggestion", Json{{"raceEventId", "race-1"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    // Dismissing again changes nothing but is announced all the same.
    ASSERT_TRUE(call_on(app, "program_dismiss_suggestion", Json{{"raceEventId", "race-1"}}).ok);
    const auto controller = app.services.programmes.controller.get();
    ASSERT_TRUE(controller);
    {
        auto state = programmes::lock_programme_controller(*controller);
        EXPECT_EQ(state->suggestions.dismissed,
                  (std::set<std::pair<std::string, std::string>>{{"", "race-1"}}));
    }
    std::size_t announced = 0;
    for (const auto& [event, payload] : app.events_seen()) {
        if (event == "divuved-program-changed" && payload == Json{{"reason", "dismissed"}}) ++announced;
    }
    EXPECT_EQ(announced, 2U);
    EXPECT_FALSE(call_on(app, "program_dismiss_suggestion", Json::object()).ok);
}

}  // namespace
}  // namespace zv::app
