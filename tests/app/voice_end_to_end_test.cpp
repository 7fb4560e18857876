// The real program in headless mode: the voice side as the front end reaches
// it through the protocol, with the voice command state the live host placed.

#include "program_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zv::app {
namespace {

using core::Json;
using e2e::Program;

class VoiceEndToEnd : public e2e::LiveProgramTest {};

TEST_F(VoiceEndToEnd, TheDecksAudioCommandsCheckTheirArgumentsAndAnswerUnavailable) {
    Program p({"--headless"}, env_);
    p.started();
    EXPECT_EQ(p.call(Json{{"id", 1}, {"cmd", "get_native_deck_audio_state"}}), (Json{{"id", 1}, {"err", "unavailable"}}));
    EXPECT_EQ(p.call(Json{{"id", 2}, {"cmd", "get_native_deck_radar_devices"}}), (Json{{"id", 2}, {"err", "unavailable"}}));
    const Json refused = p.call(Json{{"id", 3},
                                     {"cmd", "set_native_deck_telemetry_notice_preference"},
                                     {"args", {{"request", {{"revision", 9007199254740992ULL}, {"enabled", true}}}}}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_NE(refused["err"], "unavailable") << refused;
    // The live host made the voice folder ready.
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "data" / "com.zarnel.vodeviv" / "local-voice"));
}

// The voice host runs on its workers: the state and the model answer their
// records, and a request that needs the engineer's voice binding is refused
// with the code that says why.
TEST_F(VoiceEndToEnd, TheVoiceHostAnswersItsStateAndModelAndRefusesWithoutAVoiceBinding) {
    Program p({"--headless"}, env_);
    p.started();
    const Json state = p.call(Json{{"id", 1}, {"cmd", "get_native_voice_state"}});
    ASSERT_TRUE(state.contains("ok")) << state;
    EXPECT_EQ(state["ok"]["phase"], "idle") << state;
    EXPECT_EQ(state["ok"]["enabled"], false) << state;
    const Json delivery = p.call(Json{{"id", 2}, {"cmd", "get_native_voice_delivery_state"}});
    ASSERT_TRUE(delivery.contains("ok")) << delivery;
    const Json model = p.call(Json{{"id", 3}, {"cmd", "get_native_voice_model"}});
    ASSERT_TRUE(model.contains("ok")) << model;
    EXPECT_EQ(model["ok"]["phase"], "absent") << model;
    EXPECT_EQ(model["ok"]["installed"], false) << model;
    EXPECT_EQ(p.call(Json{{"id", 4}, {"cmd", "detect_native_voice_binding"}, {"args", {{"expectedContextGeneration", 1}}}}),
              (Json{{"id", 4}, {"err", "contextChanged"}}));
    EXPECT_EQ(p.call(Json{{"id", 5}, {"cmd", "cancel_native_voice"}}), (Json{{"id", 5}, {"ok", nullptr}}));
    // The headless shell's file dialog closes as cancelled: nothing is imported.
    EXPECT_EQ(p.call(Json{{"id", 6}, {"cmd", "import_native_voice_model"}}), (Json{{"id", 6}, {"ok", nullptr}}));
    const Json after = p.call(Json{{"id", 7}, {"cmd", "get_native_voice_model"}});
    EXPECT_EQ(after["ok"]["phase"], "absent") << after;
}

}  // namespace
}  // namespace zv::app
