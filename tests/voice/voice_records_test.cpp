/*
 * Checks the texts that voice enums are written as, and the way back from bytes and binding mode
 * texts. Reading gives an empty result for what it does not know.
 */
#include "voice/voice_records.hpp"

#include <gtest/gtest.h>

namespace zv::voice {
namespace {

TEST(VoiceRecords, EveryCodeByteHasItsTextAndNoneIsNoCode) {
    EXPECT_EQ(text_of(NativeVoiceError::unavailable), "unavailable");
    EXPECT_EQ(text_of(NativeVoiceError::invalid_configuration), "invalidConfiguration");
    EXPECT_EQ(text_of(NativeVoiceError::model_folder_linked), "modelFolderLinked");
    // Pins the number as well as the name: 17 must keep meaning this error, since states hold
    // errors as bytes.
    EXPECT_EQ(native_voice_error_from_byte(17), NativeVoiceError::model_folder_linked);
    // The no-error byte is not a code, so reading it gives an empty result.
    EXPECT_FALSE(native_voice_error_from_byte(kNoVoiceError).has_value());

    EXPECT_EQ(text_of(VoiceSkipReason::unmeasured_telemetry), "unmeasuredTelemetry");
    EXPECT_EQ(text_of(VoiceSkipReason::storage), "storage");
    EXPECT_FALSE(voice_skip_reason_from_byte(kNoSkipReason).has_value());

    EXPECT_EQ(text_of(NativeVoicePhase::transcribing), "transcribing");
    EXPECT_EQ(text_of(ModelPhase::importing), "importing");
    EXPECT_EQ(text_of(VoicePreferenceSaveState::retrying), "retrying");
    EXPECT_EQ(text_of(InputDeviceKind::hid_buttons), "hidButtons");
}

TEST(VoiceRecords, BindingModesReadOnlyTheirExactTexts) {
    EXPECT_EQ(binding_mode_from_text("hold"), BindingMode::hold);
    EXPECT_EQ(binding_mode_from_text("toggle"), BindingMode::toggle);
    // Matching is by exact case, and an empty text does not fall back to a default mode.
    EXPECT_FALSE(binding_mode_from_text("Hold").has_value());
    EXPECT_FALSE(binding_mode_from_text("").has_value());
}

}  // namespace
}  // namespace zv::voice
