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

// Without the voice's workers the voice host does not open, and the voice
// commands answer the code it failed with; the deck's do not look at it.
TEST_F(VoiceEndToEnd, WithoutItsWorkersTheVoiceStateIsTheOpenFailure) {
    Program p({"--headless"}, env_);
    p.started();
    EXPECT_EQ(p.call(Json{{"id", 1}, {"cmd", "get_native_voice_state"}}), (Json{{"id", 1}, {"err", "unavailable"}}));
    EXPECT_EQ(p.call(Json{{"id", 2}, {"cmd", "get_native_voice_delivery_state"}}),
              (Json{{"id", 2}, {"err", "unavailable"}}));
}

}  // namespace
}  // namespace zv::app
