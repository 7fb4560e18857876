// The real program in headless mode: the overlays armed and hidden through
// the protocol, with the runtime status read back and published, and the
// call-outs decided from the frames of the iRacing test simulator shown on the
// engineer card.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "readout/frame/frame_result.hpp"
#include "readout/scene/scene_repository.hpp"
#include "program_process.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

class OverlayEndToEnd : public e2e::LiveProgramTest {};

Json status_of(Program& p, const std::string& state) {
    return e2e::poll(p, Json{{"cmd", "get_overlay_runtime_status"}},
                     [&](const Json& answer) { return answer.contains("ok") && answer["ok"]["state"] == state; });
}

TEST_F(OverlayEndToEnd, ArmHideAndTheStatusThroughTheProtocol) {
    Program p({"--headless"}, env_);
    p.started();
    const Json first = p.call(Json{{"id", 1}, {"cmd", "get_overlay_runtime_status"}});
    EXPECT_EQ(first["ok"]["armed"], false);
    EXPECT_EQ(first["ok"]["state"], "disabled");
    EXPECT_EQ(first["ok"]["perf"], nullptr);

    // The scene document starts with the overlays switched off.
    EXPECT_EQ(p.call(Json{{"id", 2}, {"cmd", "arm_divuved_overlays"}}), (Json{{"id", 2}, {"err", "configurationDisabled"}}));

    // Switching them on through the scenes arms them.
    const Json on = p.call(Json{{"id", 3},
                                {"cmd", "change_overlay_scenes"},
                                {"args", {{"expectedRevision", 0}, {"actions", Json::array({{{"type", "setEnabled"}, {"enabled", true}}})}}}});
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    EXPECT_EQ(on["ok"]["enabled"], true);
    EXPECT_EQ(on["ok"]["revision"], 1);
    const Json armed = status_of(p, "waitingForSim");
    EXPECT_EQ(armed["ok"]["armed"], true);
    EXPECT_EQ(armed["ok"]["sim"], nullptr);

    EXPECT_EQ(p.call(Json{{"id", 4}, {"cmd", "hide_divuved_overlays"}}), (Json{{"id", 4}, {"ok", nullptr}}));
    EXPECT_EQ(status_of(p, "hiddenEmergency")["ok"]["armed"], false);
    EXPECT_EQ(p.call(Json{{"id", 5}, {"cmd", "arm_divuved_overlays"}}), (Json{{"id", 5}, {"ok", nullptr}}));
    status_of(p, "waitingForSim");
    EXPECT_EQ(p.call(Json{{"id", 6}, {"cmd", "reset_overlay_perf"}}), (Json{{"id", 6}, {"ok", nullptr}}));

    // Only the main window is answered.
    const Json other = p.call(Json{{"id", 7}, {"cmd", "get_overlay_runtime_status"}, {"window", "divuved-overlay-scene"}});
    EXPECT_EQ(other["err"], "permissionDenied");
    const Json notice = p.call(Json{{"id", 8}, {"cmd", "get_overlay_scenes_notice"}});
    EXPECT_EQ(notice, (Json{{"id", 8}, {"ok", nullptr}}));

    // Every change of state was published to the front end, in order.
    const auto published = [&](const std::string& state, bool is_armed) {
        return std::find_if(p.overlay_statuses.begin(), p.overlay_statuses.end(), [&](const Json& status) {
            return status["state"] == state && status["armed"] == is_armed;
        });
    };
    const auto shown = published("waitingForSim", true);
    const auto hidden = published("hiddenEmergency", false);
    ASSERT_NE(shown, p.overlay_statuses.end());
    ASSERT_NE(hidden, p.overlay_statuses.end());
    EXPECT_LT(shown, hidden);
    EXPECT_EQ(p.overlay_statuses.front()["state"], "disabled");

    // The quit hides the armed overlays: a second disarm after the command's.
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
    const std::string err = p.err();
    const auto command_hide = err.find("overlay controller disarmed");
    ASSERT_NE(command_hide, std::string::npos) << err;
    EXPECT_NE(err.find("overlay controller disarmed", command_hide + 1), std::string::npos) << err;
}

// A practice session with the engineer card switched on: the lap the driver
// just completed is decided as a call-out from the frames, and the frame's
// engineer card shows it, as the bridge's widget trace reads the card.
TEST_F(OverlayEndToEnd, ALapCompletedInPracticeIsShownOnTheEngineerCard) {
    const auto data = root_ / "data" / "com.zarnel.vodeviv";
    std::filesystem::create_directories(data);
    {
        auto scenes = readout::SceneRepository::load(data, [] { return true; }, std::make_shared<core::SystemClock>());
        ASSERT_TRUE(scenes);
        const auto document = scenes->scene_document_snapshot();
        ASSERT_TRUE(document);
        const readout::Scene* practice =
            readout::find_scene(document->get(), core::SimulatorKind::iracing, readout::SceneSessionKind::Practice);
        ASSERT_NE(practice, nullptr);
        const auto card = std::ranges::find(practice->widgets, readout::WidgetKind::EngineerCard, &readout::Widget::kind);
        ASSERT_NE(card, practice->widgets.end());
        readout::Widget shown = *card;
        shown.enabled = true;
        const std::vector<readout::SceneAction> actions{readout::scene_action::SetEnabled{true},
                                                         readout::scene_action::SetWidget{practice->id, shown}};
        ASSERT_TRUE(scenes->commit_scene_actions((*document)->revision, actions));
    }

    Program p({"--headless"}, env_);
    p.started();
    const Json on = p.call({{"id", "on"}, {"cmd", "set_live_enabled"}, {"args", {{"enabled", true}}}});
    ASSERT_FALSE(on.contains("err")) << on;
    const test::DrivePlan plan{.laps = 6, .lap_seconds = 12.0, .hz = 20.0};
    // Flat out all the way: the engineer may speak anywhere on the lap.
    auto pieces = test::live_recording_of(test::driven_laps(plan), plan.hz);
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = plan.hz});
    ASSERT_TRUE(player) << player.error();

    EXPECT_TRUE(p.err_contains("card=LAP_TIME", 90s)) << p.err();
    (*player)->stop();
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
