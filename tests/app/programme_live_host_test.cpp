// The running programme over the live host the start-up hook builds, with
// the iRacing stand-in playing a practice session into shared memory and the
// standard programme activated through the command table: the button
// listener (its own thread, the input routes over scripted devices, the
// application's host) skips the waiting stint once a bound button has been
// held for a second, shows the held button in the programme view and on the
// overlay's programme card until it is released, and a deactivation takes
// the engine out of the kernel and stores the run being driven as stopped by
// it.


#include "live/simulator_sources.hpp"
#include "observation/live_programme.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/scene/scene_validation.hpp"
#include "programme_command_host.hpp"
#include "programmes/program_buttons.hpp"
#include "programmes/programme_controller.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_input_devices.hpp"
#include "support/shm_prefix.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;

const std::string kButtonsPad = "raw:" + std::string(64, 'b');
constexpr double kLiveHostSessionHz = 30.0;

// The programme card's hold on an overlay frame stepped over the live host's
// kernel, as the bridge steps it; none while the frame shows no card.
std::optional<std::optional<readout::HoldPrompt>> overlay_card_hold(LiveService& service) {
    const auto& analysis = service.analysis();
    const readout::OverlayLiveSources sources{
        .published_status = [&service] { return std::make_shared<const live::LiveStatusDto>(service.published_live_snapshot()); },
        .competition = analysis->competition(),
        .kernel = analysis->kernel(),
        .now_us = [clock = service.clock()] { return clock->now_us(); },
        .track_gaps = nullptr,
        .class_neighbours = nullptr};
    readout::SceneSettings scenes = readout::builtin_scenes();
    scenes.enabled = true;
    readout::OverlayRuntimeCache cache;
    const auto frame = readout::overlay_runtime_frame_step(sources, &scenes, nullptr, cache);
    if (!frame || !frame->result.programme_card.plan) return std::nullopt;
    return frame->result.programme_card.plan->view.hold;
}

class ProgrammeLiveHost : public ::testing::Test {
protected:
    // The stand-in drives laps on track, over and over, and the standard programme is activated on them.
    void SetUp() override {
        ASSERT_TRUE(host.database);
        host.sign_in();
        ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
        auto recording = test::live_recording_of(
            test::driven_laps(test::DrivePlan{.laps = 4, .lap_seconds = 5.0, .hz = kLiveHostSessionHz}),
            kLiveHostSessionHz);
        ASSERT_TRUE(recording) << recording.error();
        auto started = test::IracingPlayer::start(std::move(*recording),
                                                  test::PlayerOptions{.hz = kLiveHostSessionHz, .loop = true});
        ASSERT_TRUE(started) << started.error();
        player = std::move(*started);
        ASSERT_TRUE(test::eventually([&] {
            activated = host.call("program_activate", R"({"source":{"kind":"preset","lang":"en"}})");
            return activated.ok;
        }, 20s)) << activated.value;
        ASSERT_EQ(activated.value["active"]["view"]["stageIndex"], 0);
    }
    void TearDown() override {
        if (player) player->stop();
    }

    test::ShmPrefix prefix;
    test::TempDir lock_folder;
    testing::ProgrammeCommandHost host{
        live::simulator_source_factory(lock_folder.path(), std::make_shared<core::SystemClock>(), {})};
    std::unique_ptr<test::IracingPlayer> player;
    shell::Answer activated;
};

TEST_F(ProgrammeLiveHost, AButtonHeldForASecondSkipsTheWaitingStintAndShowsItsHoldUntilReleased) {
    // Skip is bound to the pad's first button; the listener runs on the real clock
    // in place of the host's own on the evdev devices, writing the kernel's hold.
    LiveService& service = *host.app.services.live.service.get();
    if (auto own = std::dynamic_pointer_cast<programmes::ProgrammeButtons>(host.app.services.programmes.button_listener.get())) {
        own->quit();
    }
    auto clock = std::make_shared<core::SystemClock>();
    auto devices = std::make_shared<test_support::ScriptedInputDevices>();
    devices->plug(kButtonsPad, {test_support::kButtonTrigger});
    auto state = std::make_shared<programmes::ProgrammeBindingsState>(
        host.dir / programmes::kProgramBindingsFileName,
        programmes::ProgramBindings{.skip = programmes::ControlBinding{kButtonsPad, "hid:0:9:1:0"}});
    programmes::ProgrammeButtons buttons(state, std::make_shared<devices::RouteRegistrar>(devices, clock),
                                         programme_button_host(host.app.services),
                                         service.analysis()->kernel()->hold_prompt(), clock);
    ASSERT_TRUE(buttons.start());
    // Listening once the programme is seen active; the registration's first scan opened the pad.
    ASSERT_TRUE(test::eventually([&] {
        const std::scoped_lock lock(state->mutex());
        return buttons.view().listening;
    }, 10s));

    // Held until it acts; how long a hold must last is the listener's own tests' (on a fake clock).
    EXPECT_TRUE(host.call("program_status", "{}").value["active"]["view"]["hold"].is_null());
    devices->press(kButtonsPad, test_support::kButtonTrigger);
    ASSERT_TRUE(test::eventually([&] { return host.changes("action") == 1; }, 10s));
    // Still held after it acted: the prompt stays full until the release.
    const Json full{{"action", "skip"}, {"progress", 1.0}};
    const auto held = host.call("program_status", "{}");
    ASSERT_TRUE(held.ok) << held.value;
    EXPECT_EQ(held.value["active"]["view"]["hold"], full) << held.value["active"]["view"];
    std::optional<std::optional<readout::HoldPrompt>> card;
    ASSERT_TRUE(test::eventually([&] { return (card = overlay_card_hold(service)).has_value(); }, 10s));
    ASSERT_TRUE(*card);
    EXPECT_EQ((*card)->action, readout::HoldAction::skip);
    EXPECT_EQ((*card)->progress, 1.0);
    devices->release(kButtonsPad, test_support::kButtonTrigger);
    ASSERT_TRUE(test::eventually([&] {
        return host.call("program_status", "{}").value["active"]["view"]["hold"].is_null();
    }, 10s));
    ASSERT_TRUE(test::eventually([&] {
        card = overlay_card_hold(service);
        return card && !*card;
    }, 10s));

    const auto status = host.call("program_status", "{}");
    ASSERT_TRUE(status.ok) << status.value;
    const Json& view = status.value["active"]["view"];
    EXPECT_EQ(view["stageIndex"], 1) << view;
    // The skipped stint is over with its objective missed; the next one waits for its run.
    EXPECT_EQ(view["stages"][0]["state"], "done") << view;
    EXPECT_EQ(view["stages"][0]["objectives"][0]["state"], "missed") << view;
    EXPECT_TRUE(view["run"].is_null()) << view;
    EXPECT_EQ(host.changes("action"), 1u);  // one hold, one action
    buttons.quit();
}

TEST_F(ProgrammeLiveHost, DeactivationTakesTheEngineOutStoresTheRunBeingDrivenAndKeepsTheRow) {
    test::LogCapture log;
    // The driver starts the waiting stint now.
    const auto resumed = host.call("program_action", R"({"action":"resume"})");
    ASSERT_TRUE(resumed.ok) << resumed.value;
    ASSERT_EQ(resumed.value, Json(true));
    const auto running = host.call("program_status", "{}");
    ASSERT_TRUE(running.ok) << running.value;
    ASSERT_TRUE(running.value["active"]["view"]["run"].is_object()) << running.value["active"]["view"];

    const auto stopped = host.call("program_action", R"({"action":"deactivate"})");
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value, Json(true));
    // The kernel runs no programme, the controller keeps none, and the status says so.
    const auto snapshot = observation::live_programme_snapshot(*host.app.services.live.service.get());
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->view);
    EXPECT_FALSE(programmes::lock_programme_controller(*host.app.services.programmes.controller.get())->active);
    const auto status = host.call("program_status", "{}");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_TRUE(status.value["active"].is_null()) << status.value;
    EXPECT_EQ(host.changes("deactivated"), 1u);
    EXPECT_TRUE(log.contains("[programme] deactivated origin=preset")) << log.text();
    // The run being driven is stored as stopped by the deactivation, under the activation's row, which stays.
    ASSERT_TRUE(test::eventually([&] {
        return host.count("SELECT COUNT(*) FROM program_results r JOIN program_activations a "
                          "ON a.live_session_id = r.live_session_id WHERE r.close_reason = 'deactivated' "
                          "AND r.stint_index = 1 AND r.outcome = 'interrupted'") == 1;
    })) << log.text();
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM program_activations WHERE origin = 'preset' AND "
                         "link_state = 'none'"),
              1);

    // Nothing to stop: false and no event, but the suggestions are emptied all the same.
    const auto again = host.call("program_action", R"({"action":"deactivate"})");
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, Json(false));
    EXPECT_EQ(host.changes("deactivated"), 1u);
    EXPECT_EQ(log.count("[programme] suggestions invalidated reason=deactivation"), 2u) << log.text();
    EXPECT_EQ(log.count("[programme] deactivated"), 2u);
}

}  // namespace
}  // namespace zv::app
