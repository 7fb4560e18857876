// The overlay probe command through the command table on a shell whose
// window calls can be made to fail: the qualification probe's placement and
// refusals, and the overlay windows it closes.

#include "app/overlay_window_commands.hpp"

#include "dispatch_call.hpp"

#include <gtest/gtest.h>

namespace zv::app::testing {
namespace {

// Both rectangles of the monitor get the same area, so these tests cannot tell which of the two
// the placement reads.
shell::Monitor monitor_of(shell::PhysicalRect area) { return shell::Monitor{"Panel", area, area}; }

TEST(OverlayProbeCommand, ThePrimaryMonitorsTopRightCornerHoldsTheProbe) {
    struct Case {
        shell::PhysicalRect monitor;
        shell::PhysicalSize size;
        std::pair<std::int32_t, std::int32_t> position;
    };
    // The x expected is the monitor's left edge plus its width less the probe's width: 0 + 1920 -
    // 560 = 1360, and -1920 + 1920 - 560 = -560 for a monitor left of the origin, whose top edge
    // 200 becomes y. A 400x150 monitor is smaller than 560x180 both ways, so the probe shrinks to
    // it and sits at its corner.
    for (const auto& [monitor, size, position] : std::vector<Case>{
             {{0, 0, 1920, 1080}, {560, 180}, {1360, 0}},
             {{0, 0, 400, 150}, {400, 150}, {0, 0}},
             {{-1920, 200, 1920, 1080}, {560, 180}, {-560, 200}},
         }) {
        // A new shell for each case, so the window looked up below can only come from this case's
        // call.
        FakeShell app;
        app.primary = monitor_of(monitor);
        const auto answer = dispatch_and_wait(app, "show_overlay_probe", "main", "{}");
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, Json(nullptr));
        auto probe = app.windows.at(std::string(kOverlayProbeLabel));
        EXPECT_EQ(probe->inner, size);
        EXPECT_EQ(probe->position, position);
        EXPECT_TRUE(probe->visible);
        EXPECT_TRUE(probe->ignores_cursor_events);
        // The checks below dereference the build record, so a missing one has to end the test
        // here.
        ASSERT_TRUE(probe->build);
        EXPECT_EQ(probe->build->url, "overlay-probe.html");
        EXPECT_EQ(probe->build->title, "Vodeviv overlay qualification probe");
        // The probe shares the overlay windows' settings except for the shadow.
        auto expected = overlay_window_settings();
        expected.shadow = true;
        EXPECT_EQ(probe->build->settings, expected);
    }
}

TEST(OverlayProbeCommand, OpeningItClosesTheOverlayWindowsAndAFailedCallClosesTheProbeAgain) {
    FakeShell app;
    app.primary = monitor_of({0, 0, 1920, 1080});
    auto scene = app.add_window(std::string(kOverlaySceneLabel));
    // Starts visible so that the hiding checked after the second call is a real change.
    scene->visible = true;

    // Another window may not open it, and nothing is hidden for it.
    auto answer = dispatch_and_wait(app, "show_overlay_probe", "overlay-editor", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("permissionDenied"));
    EXPECT_FALSE(scene->closed);

    // The build succeeds and a later call on the built window fails, which leaves a window to
    // close.
    app.failing_in_built = {"set_position"};
    answer = dispatch_and_wait(app, "show_overlay_probe", "main", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("windowUnavailable"));
    EXPECT_TRUE(scene->closed);
    EXPECT_FALSE(scene->visible);
    EXPECT_TRUE(scene->ignores_cursor_events);
    EXPECT_EQ(app.window(kOverlayProbeLabel), nullptr) << "the half-built probe is closed again";

    // Cleared so that the failing build is the only cause of the error.
    app.failing_in_built.clear();
    app.build_fails = true;
    answer = dispatch_and_wait(app, "show_overlay_probe", "main", "{}");
    EXPECT_EQ(answer.value, Json("windowUnavailable"));

    // Builds work again, so only the absent primary monitor can explain the different error.
    app.build_fails = false;
    app.primary.reset();
    answer = dispatch_and_wait(app, "show_overlay_probe", "main", "{}");
    EXPECT_EQ(answer.value, Json("monitorUnavailable"));
}

}  // namespace
}  // namespace zv::app::testing
