// The real program in headless mode: the overlays armed and hidden through
// the protocol, with the runtime status read back and published.

#include "core/json.hpp"
#include "program_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

class OverlayEndToEnd : public e2e::ProgramTest {};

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

}  // namespace
}  // namespace zv::app
