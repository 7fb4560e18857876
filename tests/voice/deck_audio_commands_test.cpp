/*
 * Sends JSON arguments to rows of the deck audio command table and checks the text that comes
 * back. One table of cases covers commands whose voice state is in place, separating valid
 * arguments from refused ones. A second pass walks the whole row list with no state placed, to
 * show which commands depend on it. A row is reached by its name, and both outcomes, "unavailable"
 * and a refusal, come back as answers that are not ok, so the tests tell them apart by the text.
 */
#include "voice/deck_audio_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "voice_command_call.hpp"

namespace zv::voice {
namespace {

using core::Json;

using testing::Answered;

// Fixes the row table to the deck audio one, so a case needs just a command name and its JSON
// text.
Answered call(VoiceServices& services, std::string_view command, std::string_view args) {
    return testing::call_row(deck_audio_command_rows(), services, command, args);
}

// The views point at string literals, so a case owns nothing and can be copied freely.
struct DeckCase {
    std::string_view command;
    // A record may be written as an object with its fields in any order. The two configure
    // commands also take it as an array of fields in order, while the driver address refuses an
    // array.
    std::string_view args;
    std::string_view refusal;  // empty: valid arguments, answered "unavailable"
};

// Every deck command answers "unavailable" once its arguments are valid; an
// argument out of its type is the decoder's refusal, one past a bound the
// record's own message.
TEST(DeckAudioCommands, ValidArgumentsAreAnsweredUnavailableAndBadOnesRefusedWithTheirMessage) {
    VoiceServices services;
    // The state must be placed before the loop. Without it these commands answer "state not
    // managed" before their arguments are looked at, and the refusals below would never appear.
    ASSERT_TRUE(services.host.place(std::make_shared<VoiceCommandState>()));
    // The numbers sit on both sides of each limit. 9007199254740992 is 2^53: it fits a u64, so the
    // decoder takes it and the record's own bound refuses it, whereas 2^53 - 1 passes. A volume of
    // 101 fits a u8 and breaks the record's bound, while 256 and -1 fail in the decoder.
    // 2147483648 is one past the largest i32. The radar configuration takes a revision of 2^53, so
    // that bound does not hold for it. "both" is a valid press mode but not a valid kind for the
    // press test.
    const DeckCase cases[] = {
        {"get_native_deck_audio_state", "{}", ""},
        {"disable_native_deck_audio", "{}", ""},
        {"get_native_deck_driver_address", "{}", ""},
        {"set_native_deck_driver_address", R"({"request":{"revision":9007199254740991,"addressName":""}})", ""},
        {"set_native_deck_driver_address", R"({"request":{"addressName":"Sam","revision":1}})", ""},
        {"set_native_deck_driver_address", R"({"request":{"revision":9007199254740992,"addressName":""}})",
         "invalid driver address"},
        {"set_native_deck_driver_address", R"({"request":{"revision":1,"addressName":"a  b"}})",
         "invalid driver address"},
        {"set_native_deck_driver_address", R"({"request":{"revision":1.5,"addressName":"a"}})", "u64"},
        {"set_native_deck_driver_address", R"({"request":{"revision":1,"addressName":"a","schemaVersion":1}})",
         "unknown field `schemaVersion`"},
        {"set_native_deck_driver_address", R"({"request":[1,"a"]})", "a driver address object"},
        {"set_native_deck_radio_effects",
         R"({"request":{"revision":0,"radioCues":true,"radioNoise":false,"backgroundVolume":100}})", ""},
        {"set_native_deck_radio_effects",
         R"({"request":{"revision":0,"radioCues":true,"radioNoise":false,"backgroundVolume":101}})",
         "invalid radio effects request"},
        {"set_native_deck_radio_effects",
         R"({"request":{"revision":0,"radioCues":true,"radioNoise":false,"backgroundVolume":256}})", "u8"},
        {"set_native_deck_radio_effects",
         R"({"request":{"revision":0,"radioCues":true,"radioNoise":false,"backgroundVolume":-1}})", "u8"},
        {"test_native_deck_radio_effects",
         R"({"request":{"revision":0,"outputRevision":9007199254740992,"radarRevision":0}})",
         "invalid radio test revision"},
        {"set_native_deck_press_sounds", R"({"request":{"revision":3,"mode":"both"}})", ""},
        {"set_native_deck_press_sounds", R"({"request":{"revision":3,"mode":{"tap":null}}})", ""},
        {"set_native_deck_press_sounds", R"({"request":{"revision":3,"mode":"Both"}})", "unknown variant `Both`"},
        {"set_native_deck_press_sounds", R"({"request":{"revision":9007199254740992,"mode":"none"}})",
         "invalid press revision"},
        {"test_native_deck_press_sound",
         R"({"request":{"preferenceRevision":0,"outputRevision":0,"radarRevision":0,"kind":"long"}})", ""},
        {"test_native_deck_press_sound",
         R"({"request":{"preferenceRevision":0,"outputRevision":0,"radarRevision":0,"kind":"both"}})",
         "unknown variant `both`"},
        {"configure_native_deck_radar",
         R"({"request":{"revision":9007199254740992,"configuration":{"enabled":true,"volume":255,"deviceId":"x"}}})",
         ""},
        {"configure_native_deck_radar", R"({"request":[1,[true,255,"x"]]})", ""},
        {"configure_native_deck_radar", R"({"request":[1,[true,255]]})",
         "struct RadarConfiguration with 3 elements"},
        {"configure_native_deck_audio",
         R"({"configuration":{"voiceId":"v","rate":-5,"volume":500,"language":"en","autoRead":true,"silenceOnBraking":false}})",
         ""},
        {"configure_native_deck_audio",
         R"({"configuration":["v",50,0,"en",true,false],"expectedRevision":null})", ""},
        {"configure_native_deck_audio",
         R"({"configuration":["v",2147483648,0,"en",true,false]})", "i32"},
        {"configure_native_deck_audio", R"({"configuration":["v",1,0,"en",true]})",
         "struct DeckAudioConfiguration with 6 elements"},
        {"configure_native_deck_audio",
         R"({"configuration":["v",1,0,"en",true,false],"expectedRevision":-1})", "u64"},
        {"set_native_deck_telemetry_notice_preference", R"({"request":{"revision":2,"enabled":true}})", ""},
        {"set_native_deck_telemetry_notice_preference", R"({"request":{"revision":9007199254740992,"enabled":true}})",
         "invalid telemetry notice revision"},
        {"set_native_deck_telemetry_notice_preference", R"({"request":{"revision":2}})", "missing field `enabled`"},
        {"set_native_deck_audio_notice_preference",
         R"({"request":{"revision":9007199254740992,"toggleAcknowledgment":false}})", "invalid audio notice revision"},
        {"set_native_deck_audio_notice_preference", R"({})", "missing required key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        const auto answer = call(services, c.command, c.args);
        // Holds for valid arguments too, because "unavailable" is itself an error answer.
        EXPECT_FALSE(answer.ok);
        // Stops the test here, since reading a non-string value as a string below would throw.
        ASSERT_TRUE(answer.value.is_string());
        const auto text = answer.value.get<std::string>();
        // Needs its own branch: an empty refusal would be found at position 0 of any text, so the
        // search below would accept every answer.
        if (c.refusal.empty()) {
            EXPECT_EQ(text, "unavailable");
        } else {
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
            EXPECT_NE(text.find(std::string(c.command)), std::string::npos) << "names the command: " << text;
        }
    }
}

TEST(DeckAudioCommands, OnlyTheTwoListsAnswerWithoutTheVoiceState) {
    // No state is placed here, unlike in the test above.
    VoiceServices services;
    for (const auto& row : deck_audio_command_rows()) {
        SCOPED_TRACE(std::string(row.name));
        const bool lists = row.name == "get_native_deck_audio_voices" || row.name == "get_native_deck_radar_devices";
        // An empty object lacks arguments that several rows require, yet they still report the
        // missing state. The state lookup therefore comes before argument decoding.
        const auto answer = call(services, row.name, "{}");
        EXPECT_FALSE(answer.ok);
        const auto text = answer.value.get<std::string>();
        if (lists) {
            EXPECT_EQ(text, "unavailable");
        } else {
            EXPECT_NE(text.find("state not managed"), std::string::npos) << text;
        }
    }
    // Pins the table size, so adding or dropping a row fails here until someone decides whether
    // the new row needs the voice state.
    EXPECT_EQ(deck_audio_command_rows().size(), 19u);
}

}  // namespace
}  // namespace zv::voice
