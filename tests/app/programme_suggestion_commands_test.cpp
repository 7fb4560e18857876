/*
 * Sends the dismissal of a race's suggestion through the command table, then reads the
 * controller's state and the events the shell saw to check what was stored and announced.
 */
#include "app/command_table.hpp"

#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "programmes/programme_suggestions.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

shell::Answer call_on(testing::FakeShell& app, const std::string& command, const Json& args) {
    return testing::dispatch_and_wait(app, command, "main", args.dump());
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
        // Dismissals are pairs of session key and race id. Without a live session the key is
        // empty, and since the container is a set, two equal dismissals leave one entry.
        EXPECT_EQ(state->suggestions.dismissed,
                  (std::set<std::pair<std::string, std::string>>{{"", "race-1"}}));
    }
    std::size_t announced = 0;
    for (const auto& [event, payload] : app.events_seen()) {
        if (event == "divuved-program-changed" && payload == Json{{"reason", "dismissed"}}) ++announced;
    }
    EXPECT_EQ(announced, 2U);
    // Without a race id the command fails rather than storing a dismissal for no race.
    EXPECT_FALSE(call_on(app, "program_dismiss_suggestion", Json::object()).ok);
}

}  // namespace
}  // namespace zv::app
