/*
 * Compares the JSON written for voice state, delivery, messages, model, devices and press sounds
 * with exact texts, so key order, nulls and enum spellings all count. The record writers append to
 * a string the caller owns, which is why tests clear it between calls. Writers that turn a raw
 * byte into a code text return a result, and on a byte without a text they fail and leave the
 * string as it was.
 */
#include "voice/voice_json.hpp"

#include "core/json.hpp"
#include "voice/press_sound.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zv::voice {
namespace {

// Sixty-four characters, the length of a SHA-256 digest in hex. The ids below put a prefix such as
// "raw:" or "mic:" before it.
const std::string kDigest(64, 'c');

TEST(NativeVoiceStateText, TheInitialStateWritesEveryKeyWithItsNulls) {
    std::string out;
    ASSERT_TRUE(write_native_voice_state(NativeVoiceState{}, out).has_value());
    // The whole text is compared, so a moved, renamed or left-out key fails here, even one whose
    // value is null.
    EXPECT_EQ(out,
              R"({"schemaVersion":1,"enabled":false,"contextGeneration":null,"inputGestureId":null,"phase":"idle",)"
              R"("preparing":false,"modelInstalled":false,"modelVerified":false,"nativeInput":false,)"
              R"("ttsAvailable":false,"binding":null,"detectedControl":null,"error":null,"completedTurns":0,)"
              R"("cancelledGestures":0,"qualificationsPending":true,"configuration":null,"notSpeaking":null,)"
              R"("savedPreference":null})");
    const auto parsed = core::parse_strict(out);
    ASSERT_TRUE(parsed.has_value());
    // Counts the top-level keys: a field without a value is written as null and still counts.
    EXPECT_EQ(parsed->size(), 19u);
}

TEST(NativeVoiceStateText, AFullStateWritesItsRecordsAndTexts) {
    NativeVoiceState state;
    state.enabled = true;
    // The largest 64-bit value must come out digit for digit. A writer that went through a double
    // would round it.
    state.context_generation = std::numeric_limits<std::uint64_t>::max();
    // Zero is a real gesture id here and is written as 0, while a missing one is written as null.
    state.input_gesture_id = 0;
    state.phase = NativeVoicePhase::transcribing;
    state.model_installed = true;
    state.binding = Binding{"raw:" + kDigest, "hid:0:9:3:0", BindingMode::hold};
    state.detected_control = DetectedControl{"raw:" + kDigest, "key:29:normal"};
    // Error, skip reason and save state are held as plain bytes, and the writer turns them into
    // texts.
    state.error = static_cast<std::uint8_t>(NativeVoiceError::model_folder_linked);
    state.completed_turns = 3;
    state.cancelled_gestures = 1;
    state.qualifications_pending = false;
    // The configuration carries its own copy of the binding, so the same binding object appears
    // twice in the text.
    state.configuration = VoiceConfiguration{*state.binding, "mic:" + kDigest, "voice:" + kDigest, "en", false, true};
    state.not_speaking = static_cast<std::uint8_t>(VoiceSkipReason::braking);
    state.saved_preference = static_cast<std::uint8_t>(VoicePreferenceSaveState::unavailable);

    // Text already in the string must stay in front of the new object, which shows that the writer
    // appends.
    std::string out = "prefix:";
    ASSERT_TRUE(write_native_voice_state(state, out).has_value());
    const std::string binding = R"({"deviceStableId":"raw:)" + kDigest + R"(","controlId":"hid:0:9:3:0","mode":"hold"})";
    EXPECT_EQ(out, R"(prefix:{"schemaVersion":1,"enabled":true,"contextGeneration":18446744073709551615,)"
                   R"("inputGestureId":0,"phase":"transcribing","preparing":false,"modelInstalled":true,)"
                   R"("modelVerified":false,"nativeInput":false,"ttsAvailable":false,"binding":)" +
                       binding + R"(,"detectedControl":{"deviceStableId":"raw:)" + kDigest +
                       R"(","controlId":"key:29:normal"},"error":"modelFolderLinked","completedTurns":3,)"
                       R"("cancelledGestures":1,"qualificationsPending":false,"configuration":{"binding":)" +
                       binding + R"(,"microphoneId":"mic:)" + kDigest + R"(","voiceId":"voice:)" + kDigest +
                       R"(","language":"en","autoRead":false,"silenceOnBraking":true},"notSpeaking":"braking",)"
                       R"("savedPreference":"unavailable"})");
}

TEST(NativeVoiceStateText, ABytePastItsVocabularyWritesNothing) {
    // Takes a plain function pointer, so each change is a lambda without captures that alters one
    // field of a fresh default state.
    const auto fails = [](void (*change)(NativeVoiceState&)) {
        NativeVoiceState state;
        change(state);
        // Both halves matter: the call must report failure, and no half-written object may follow
        // the old text.
        std::string out = "kept";
        const bool failed = !write_native_voice_state(state, out).has_value();
        return failed && out == "kept";
    };
    // These fields can hold bytes that no code uses. 19, 13 and 4 have no text in their own
    // fields, so each one alone makes the write fail.
    EXPECT_TRUE(fails([](NativeVoiceState& s) { s.error = 19; }));
    EXPECT_TRUE(fails([](NativeVoiceState& s) { s.not_speaking = 13; }));
    EXPECT_TRUE(fails([](NativeVoiceState& s) { s.saved_preference = 4; }));
}

TEST(NativeVoiceRecordsText, DeliveryMessagesModelAndDevices) {
    std::string delivery;
    write_native_voice_delivery_state(NativeVoiceDeliveryState{}, delivery);
    EXPECT_EQ(delivery, R"({"schemaVersion":1,"contextGeneration":null,"pending":false,"speaking":false,)"
                        R"("capacityReached":false,"counts":{"admitted":0,"delivered":0,"expired":0,"cancelled":0,)"
                        R"("duplicates":0,"replays":0,"capacityRejections":0}})");
    delivery.clear();
    // The seven counts all differ, so two counters written under each other's key would show. The
    // mixed true and false values help in the same way for the flags, though pending and
    // capacityReached are both true.
    write_native_voice_delivery_state({7, true, false, true, {1, 2, 3, 4, 5, 6, 7}}, delivery);
    EXPECT_EQ(delivery, R"({"schemaVersion":1,"contextGeneration":7,"pending":true,"speaking":false,)"
                        R"("capacityReached":true,"counts":{"admitted":1,"delivered":2,"expired":3,"cancelled":4,)"
                        R"("duplicates":5,"replays":6,"capacityRejections":7}})");

    std::string messages;
    write_native_voice_messages({9, {}}, messages);
    EXPECT_EQ(messages, R"({"schemaVersion":1,"contextGeneration":9,"messages":[]})");
    messages.clear();
    // The second id ends in a quote, which must be escaped or it would close the JSON string
    // early.
    write_native_voice_messages({9, {{"a", 0}, {"b\"", 1500}}}, messages);
    EXPECT_EQ(messages, R"({"schemaVersion":1,"contextGeneration":9,"messages":[{"messageId":"a","remainingMs":0},)"
                        R"({"messageId":"b\"","remainingMs":1500}]})");

    // The languages and qualificationPending in the expected text are not among the values given
    // here.
    NativeVoiceModelState model{"whisper-tiny-multilingual-v1", 77'691'713, kDigest, "engine-9.9.9-cpu-2threads",
                                true, false, ModelPhase::downloading, 1024, kNoVoiceError};
    std::string model_text;
    ASSERT_TRUE(write_native_voice_model_state(model, model_text).has_value());
    EXPECT_EQ(model_text, R"({"schemaVersion":1,"modelId":"whisper-tiny-multilingual-v1","expectedBytes":77691713,)"
                          R"("sha256":")" + kDigest +
                              R"(","languages":["en","es"],"runtime":"engine-9.9.9-cpu-2threads","installed":true,)"
                              R"("verified":false,"phase":"downloading","receivedBytes":1024,"error":null,)"
                              R"("qualificationPending":true})");
    // With kNoVoiceError the error was null. A real code is written as its text, and the search
    // checks just that member.
    model.error = static_cast<std::uint8_t>(NativeVoiceError::download_timeout);
    model_text.clear();
    ASSERT_TRUE(write_native_voice_model_state(model, model_text).has_value());
    EXPECT_NE(model_text.find(R"("error":"downloadTimeout")"), std::string::npos);
    // 200 is neither a known code nor the no-error byte, so the write fails and the text stays.
    model.error = 200;
    model_text = "kept";
    EXPECT_FALSE(write_native_voice_model_state(model, model_text).has_value());
    EXPECT_EQ(model_text, "kept");

    std::string devices;
    // Empty lists are written as [] and not left out, so a reader can always loop over them.
    write_native_voice_devices({}, devices);
    EXPECT_EQ(devices, R"({"schemaVersion":1,"microphones":[],"voices":[],"inputs":[],)"
                       R"("nativeInputAvailable":true,"qualificationsPending":true})");
    devices.clear();
    // The label is passed through as it stands, while the kind is an enum whose text,
    // "hidButtons", differs in spelling from hid_buttons.
    write_native_voice_devices({{{"mic:1", "Headset", true}, {"mic:2", "Desk", false}},
                                {{"voice:1", "Voice"}},
                                {{"raw:1", "Keyboard", InputDeviceKind::keyboard},
                                 {"raw:2", "HID controller 046D:C24F", InputDeviceKind::hid_buttons}}},
                               devices);
    EXPECT_EQ(devices, R"({"schemaVersion":1,"microphones":[{"id":"mic:1","label":"Headset","default":true},)"
                       R"({"id":"mic:2","label":"Desk","default":false}],"voices":[{"id":"voice:1","label":"Voice"}],)"
                       R"("inputs":[{"id":"raw:1","label":"Keyboard","kind":"keyboard"},)"
                       R"({"id":"raw:2","label":"HID controller 046D:C24F","kind":"hidButtons"}],)"
                       R"("nativeInputAvailable":true,"qualificationsPending":true})");
}

TEST(NativeVoiceRecordsText, ARejectionIsTheBareCodeText) {
    // A rejection is a JSON string on its own, with no object around it, so the quotes are part of
    // the expected text.
    EXPECT_EQ(core::write_json(voice_error_value(NativeVoiceError::busy)), R"("busy")");
    EXPECT_EQ(core::write_json(voice_error_value(NativeVoiceError::invalid_configuration)), R"("invalidConfiguration")");
}

TEST(PressSoundPreferenceText, CompactWithTheModeAlwaysPresent) {
    std::string out;
    write_press_sound_preference({std::numeric_limits<std::uint64_t>::max(), 1, PressSoundMode::both}, out);
    EXPECT_EQ(out, R"({"schemaVersion":1,"revision":18446744073709551615,"mode":"both"})");
    out.clear();
    // A default preference still names its mode: "none" is written as a value and not as null or a
    // missing key.
    write_press_sound_preference({}, out);
    EXPECT_EQ(out, R"({"schemaVersion":1,"revision":0,"mode":"none"})");
    // The text is "long", not the enumerator's name, so it cannot be derived from the code's
    // spelling.
    EXPECT_EQ(text_of(PressSoundMode::long_press), "long");
    EXPECT_EQ(text_of(PressSoundMode::tap), "tap");
}

}  // namespace
}  // namespace zv::voice
