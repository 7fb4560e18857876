/*
 * Runs commands and second launches against a FakeShell and checks what comes back. In the gate
 * tests command_gate either hands the invocation to the continuation it is given, a plain flag or
 * the real dispatcher, or answers the refusal itself. The in-place tests skip the gate and call
 * dispatch_command directly. Windows, events, exit requests and the recovery marker are kept on
 * the FakeShell, so steps sharing one build on each other and their order matters.
 */
#include "app/command_gate.hpp"
#include "app/command_table.hpp"
#include "app/in_place_commands.hpp"
#include "app/window_services.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

using testing::FakeShell;

// Runs one call through `entry` and returns its answer (or "unanswered").
struct Called {
    // The entry's own return value. It is true for a refusal by the gate too, since that call has
    // been dealt with, and false when the dispatcher leaves a name alone.
    bool handled = false;
    std::optional<shell::Answer> answer;  // as it stood when the entry returned
};

template <class Entry>
Called call(FakeShell& app, std::string command, std::string label, Entry&& entry) {
    Called result;
    Invocation inv;
    inv.command = std::move(command);
    inv.window_label = std::move(label);
    inv.app = &app;
    // The responder moves away with the invocation, so it writes to a shared slot that stays valid
    // however long it is kept. The slot is copied right after the entry returns, so an answer
    // given later would not show in the result.
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    inv.responder = shell::Responder([answer](shell::Answer a) { *answer = std::move(a); }, "dropped");
    result.handled = entry(std::move(inv));
    result.answer = *answer;
    return result;
}

// Each row runs once without and once with the recovery marker. The row's flag counts only without
// it: `get_status` from `main` reaches the continuation in the first pass and is refused in the
// second.
TEST(CommandGate, AdmitsByWindowAndRefusesEverythingDuringTheRecoveryBoot) {
    struct Case {
        const char* label;
        const char* command;
        bool admitted;
    };
    // Labels and command names match exactly, case included. The editor window gets its five edit
    // commands and not `get_overlay_scenes`, and another overlay window does not get even those.
    const Case cases[] = {
        {"main", "get_status", true},
        {"main", "no_such_command", true},  // the dispatcher decides
        {"divuved-overlay-editor", "get_overlay_edit_state", true},
        {"divuved-overlay-editor", "undo_overlay_edit", true},
        {"divuved-overlay-editor", "update_overlay_edit", true},
        {"divuved-overlay-editor", "commit_overlay_edit", true},
        {"divuved-overlay-editor", "discard_overlay_edit", true},
        {"divuved-overlay-editor", "get_overlay_scenes", false},
        {"divuved-overlay-editor", "GET_OVERLAY_EDIT_STATE", false},
        {"divuved-overlay-scene", "get_overlay_edit_state", false},
        {"divuved-overlay-probe", "get_status", false},
        {"Main", "get_status", false},
        {"", "get_status", false},
    };
    for (const bool recovery : {false, true}) {
        FakeShell app;
        // Placing an empty marker is enough to start the recovery refusals; it has to be there
        // before the first call of the pass.
        if (recovery) app.services.start.recovery_boot.place(std::make_shared<RecoveryBootMarker>());
        for (const auto& c : cases) {
            bool reached = false;
            auto r = call(app, c.command, c.label, [&app, &reached](Invocation&& inv) {
                return command_gate(app.services, std::move(inv), [&reached](Invocation&&) {
                    reached = true;
                    return true;
                });
            });
            const bool admitted = c.admitted && !recovery;
            EXPECT_EQ(reached, admitted) << c.label << " " << c.command << " recovery=" << recovery;
            // True on both roads: the continuation returns true, and a refusal counts as handled,
            // so the caller does not take the command for an unknown one.
            EXPECT_TRUE(r.handled);
            if (!admitted) {
                ASSERT_TRUE(r.answer);
                EXPECT_FALSE(r.answer->ok);
                EXPECT_EQ(r.answer->value, "permissionDenied");
            }
        }
    }
}

// What a row says other windows are refused with is what they are refused with.
TEST(CommandGate, TheRefusalRowsNameForOtherWindowsIsTheOneTheyGet) {
    // Begins with the closing quote of the quoted refusal, so the position found is also where the
    // promised text ends.
    constexpr std::string_view kOtherWindows = "\" for a window other than";
    std::size_t rows_that_say = 0;
    for (const CommandRow& row : command_table().rows()) {
        const std::string_view answer = row.doc.answer;
        const auto at = answer.find(kOtherWindows);
        if (at == std::string_view::npos) continue;
        ++rows_that_say;
        // Searches back for the opening quote. With `"permissionDenied" for a window other than`
        // at the start of the text, `open` is 0 and `at` is 17, which leaves the 16 characters
        // between the quotes.
        const auto open = answer.rfind('"', at - 1);
        ASSERT_NE(open, std::string_view::npos) << row.name;
        const std::string promised(answer.substr(open + 1, at - open - 1));
        FakeShell app;
        bool reached = false;
        // The real dispatcher is the continuation here, so the flag shows that the refusal came
        // from the gate and not from the command behind it.
        auto r = call(app, std::string(row.name), "divuved-overlay-probe", [&app, &reached](Invocation&& inv) {
            return command_gate(app.services, std::move(inv), [&app, &reached](Invocation&& admitted) {
                reached = true;
                return dispatch_command(app, std::move(admitted));
            });
        });
        EXPECT_FALSE(reached) << row.name;
        ASSERT_TRUE(r.answer) << row.name;
        EXPECT_EQ(r.answer->value, promised) << row.name;
    }
    // Without this the test would pass unseen if the rows' wording changed and no row matched any
    // more.
    EXPECT_GT(rows_that_say, 0u);
}

// The trailing space makes this a different name from `get_status`. The gate lets `main` through
// whatever the name, and the dispatcher returns false without answering.
TEST(CommandGate, AnUnknownNameFromMainIsLeftToTheShell) {
    FakeShell app;
    auto r = call(app, "get_status ", "main", [&app](Invocation&& inv) {
        return command_gate(app.services, std::move(inv),
                            [&app](Invocation&& admitted) { return dispatch_command(app, std::move(admitted)); });
    });
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.answer);
}

TEST(InPlaceCommands, WindowStateQueriesAnswerWithTheirFallbackWhenTheShellCannotTell) {
    FakeShell app;
    auto main = app.add_window("main");
    const auto dispatch = [&app](Invocation&& inv) { return dispatch_command(app, std::move(inv)); };

    // Both values are the opposite of the fallbacks, shown and not minimised, so the later answers
    // cannot be mistaken for the window's real state.
    main->visible = false;
    main->minimized = true;
    EXPECT_EQ(call(app, "get_main_window_shown", "main", dispatch).answer->value, false);
    EXPECT_EQ(call(app, "get_main_window_minimized", "main", dispatch).answer->value, true);

    // A failed query is not passed on as an error: the answer stays ok and carries the fallback.
    main->failing = {"is_visible", "is_minimized"};
    auto shown = call(app, "get_main_window_shown", "main", dispatch);
    auto minimized = call(app, "get_main_window_minimized", "main", dispatch);
    ASSERT_TRUE(shown.answer && minimized.answer);
    EXPECT_TRUE(shown.answer->ok);
    EXPECT_EQ(shown.answer->value, true);
    EXPECT_EQ(minimized.answer->value, false);

    // A caller that is not one of the shell's windows is refused before the body.
    auto stranger = call(app, "get_main_window_shown", "gone", dispatch);
    ASSERT_TRUE(stranger.answer);
    EXPECT_FALSE(stranger.answer->ok);
    EXPECT_EQ(stranger.answer->value,
              "invalid argument `window` of command `get_main_window_shown`: the caller is not a window");
}

TEST(InPlaceCommands, AutostartQueryAndQuit) {
    FakeShell app;
    const auto dispatch = [&app](Invocation&& inv) { return dispatch_command(app, std::move(inv)); };
    app.autostart = true;
    EXPECT_EQ(call(app, "get_autostart_enabled", "main", dispatch).answer->value, true);
    // Unlike the window queries this one has no fallback, and the error text becomes the answer's
    // value unchanged.
    app.autostart = std::unexpected(std::string("registry unavailable"));
    auto failed = call(app, "get_autostart_enabled", "main", dispatch);
    EXPECT_FALSE(failed.answer->ok);
    EXPECT_EQ(failed.answer->value, "registry unavailable");

    auto quit = call(app, "quit_app", "main", dispatch);
    ASSERT_TRUE(quit.answer);
    EXPECT_TRUE(quit.answer->ok);
    EXPECT_EQ(quit.answer->value, nullptr);
    // One request with exit code 0; the fake only records it, so the test can go on and look.
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST(WindowServices, SecondLaunchShowsTheMainWindowUnlessMinimisedOrRecovering) {
    test::LogCapture logs;
    FakeShell app;
    auto main = app.add_window("main");
    on_second_instance(app, app.services, {{"zarnel_divuved", "--minimized"}, "/"});
    EXPECT_FALSE(main->visible);
    on_second_instance(app, app.services, {{"zarnel_divuved"}, "/"});
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->webview_visible, true);
    // Exactly one event after two launches shows that the minimised one announced nothing.
    ASSERT_EQ(app.events_seen().size(), 1u);
    EXPECT_EQ(app.events_seen()[0].first, "divuved:window-shown");

    // Hidden again, because the launch before left the window visible and the check below would
    // otherwise prove nothing.
    main->visible = false;
    app.services.start.recovery_boot.place(std::make_shared<RecoveryBootMarker>());
    on_second_instance(app, app.services, {{"zarnel_divuved"}, "/"});
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(logs.contains("Second launch during the recovery boot; its dialog stays the way out"));

    FakeShell windowless;
    on_second_instance(windowless, windowless.services, {{"zarnel_divuved"}, "/"});
    // With no main window to show, a second launch asks the running program to exit with code 0.
    EXPECT_EQ(windowless.exit_requests, std::vector<int>{0});
    EXPECT_FALSE(show_main_window(windowless));
}

}  // namespace
}  // namespace zv::app
