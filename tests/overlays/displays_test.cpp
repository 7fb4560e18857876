// The overlay displays as the front end receives them: ids, names, order and
// the simulators whose scenes are bound to each monitor.

#include "overlays/delivery/displays.hpp"

#include "core/hash.hpp"
#include "overlays/delivery/display_commands.hpp"

#include "support/command_row_call.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

namespace zv::overlays {
namespace {

readout::Scene scene_on(std::string monitor, SimulatorKind sim) {
    readout::Scene scene;
    scene.sim = sim;
    scene.viewport = readout::Viewport{.monitor_id = std::move(monitor)};
    return scene;
}

TEST(OverlayDisplays, NamesAreTrimmedAndCutPrimaryComesFirstAndSimulatorsAreListedOnce) {
    const std::string long_name(70, 'M');
    const std::vector<MonitorInfo> monitors{
        {"DP-1", "   ", 1.0, 1920, 1080, false},
        {"HDMI-1", "  " + long_name + " ", 1.25, 2560, 1440, true},
        {"DP-2", std::nullopt, 1.0, 1280, 1024, false},
    };
    readout::SceneSettings scenes;
    scenes.scenes = {scene_on("DP-1", SimulatorKind::iracing), scene_on("DP-1", SimulatorKind::iracing),
                     scene_on("DP-1", SimulatorKind::lmu), scene_on("HDMI-1", SimulatorKind::lmu), readout::Scene{}};

    const auto displays = build_overlay_displays(monitors, &scenes);
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].dump(), core::Json({{"id", core::sha256_hex("HDMI-1")},
                                              {"name", std::string(64, 'M')},
                                              {"width", 2560},
                                              {"height", 1440},
                                              {"scale", 1.25},
                                              {"primary", true},
                                              {"simulators", {"lmu"}}})
                                      .dump());
    EXPECT_EQ(displays[1]["id"], core::sha256_hex("DP-1"));
    EXPECT_TRUE(displays[1]["name"].is_null());
    EXPECT_EQ(displays[1]["simulators"], core::Json({"iracing", "lmu"}));
    EXPECT_EQ(displays[2]["id"], core::sha256_hex("DP-2"));
    EXPECT_TRUE(displays[2]["name"].is_null());
    EXPECT_EQ(displays[2]["simulators"], core::Json::array());
    // The same device name gives the same id on every call; a missing scene document lists no simulators.
    EXPECT_EQ(build_overlay_displays(monitors, nullptr)[1]["id"], displays[1]["id"]);
    EXPECT_EQ(build_overlay_displays(monitors, nullptr)[0]["simulators"], core::Json::array());
    EXPECT_EQ(display_list_error_value(DisplayListError::unavailable), "unavailable");
    EXPECT_EQ(enumerate_overlay_displays(nullptr, {}).error(), DisplayListError::unavailable);
}

// Without a desktop the list is unavailable; another window is refused before the desktop is asked.
TEST(OverlayDisplaysCommand, WithoutADesktopTheDisplaysAreUnavailable) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    OverlayServices services;
    for (const auto& [window, code] : {std::pair{"main", "unavailable"}, std::pair{"divuved-overlay-editor", "permissionDenied"}}) {
        const auto answer = test::call_row(overlay_display_command_rows(), services, "get_overlay_displays", "{}", window);
        EXPECT_FALSE(answer.ok) << window;
        EXPECT_EQ(answer.code(), code) << window;
    }
}

// On a desktop of the test's own: the monitor is listed under the name the
// front end gives it for the call, and without a front end it has none.
TEST(OverlayDisplaysDesktop, TheMonitorsNamesAreTheFrontEndsForTheCall) {
    test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "no virtual display";
    test::ScopedEnv display("DISPLAY", x.display());
    OverlayServices services;
    const auto listed = [&services] {
        const auto answer = test::call_row(overlay_display_command_rows(), services, "get_overlay_displays", "{}");
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    };
    const core::Json unnamed = listed();
    ASSERT_EQ(unnamed.size(), 1u) << unnamed.dump();
    EXPECT_TRUE(unnamed[0]["name"].is_null());
    EXPECT_EQ(unnamed[0]["width"], 1280);

    std::string asked_for;
    services.front_end.place(std::make_shared<OverlayFrontEnd>(OverlayFrontEnd{
        .live_frame = {},
        .car_location = {},
        .monitor_names = [&asked_for](const ipc::Invocation& call) -> FriendlyNames {
            asked_for = call.window_label;
            return [](const devices::DesktopRect& area) -> std::optional<std::string> {
                return area.width == 1280 ? std::optional<std::string>("Panel") : std::nullopt;
            };
        }}));
    EXPECT_EQ(listed()[0]["name"], "Panel");
    EXPECT_EQ(asked_for, "main");
}

}  // namespace
}  // namespace zv::overlays
