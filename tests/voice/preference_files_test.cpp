/*
 * Checks how voice settings are judged, turned into JSON and kept on disk. The tests move outwards
 * from control ids and digest suffixes to the check on a whole record, then its text, then the
 * file. They share one accepted record and mostly change a single thing in it, so a refusal points
 * at that change. The file tests work in a temporary folder and read back through
 * read_voice_preference, which brings decoding and the record check in along with the file rules.
 */
#include "voice/preference_files.hpp"

#include "devices/input_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zv::voice {
namespace {

namespace fs = std::filesystem;

const std::string kHex(64, 'a');

// The starting point for the other tests, and it must pass validate_voice_binding. Microphone and
// voice digits differ, and so do the two booleans, so a decoder that mixed up fields would not
// compare equal.
VoiceConfiguration valid_configuration() {
    VoiceConfiguration configuration;
    configuration.binding = {"raw:" + kHex, "key:29:e0", BindingMode::toggle};
    configuration.microphone_id = "mic:" + std::string(64, '0');
    configuration.voice_id = "voice:" + std::string(32, 'f') + std::string(32, '9');
    configuration.language = "es";
    configuration.auto_read = true;
    configuration.silence_on_braking = false;
    return configuration;
}

// Nothing is validated on this path, which lets tests put records on disk that the check refuses,
// such as one with language "ES".
std::string text_of_configuration(const VoiceConfiguration& configuration) {
    std::string text;
    append_voice_configuration(text, configuration);
    return text;
}

// A valid key control id of exactly `bytes` bytes: the make code padded with zeros.
std::string padded_control_id(std::size_t bytes) {
    // Head and tail take 4 + 9 = 13 bytes, so a request for 129 adds 116 zeros. Ask for at least
    // 13: the subtraction below is unsigned and would wrap.
    const std::string head = "key:";
    const std::string tail = "29:normal";
    return head + std::string(bytes - head.size() - tail.size(), '0') + tail;
}

// Looks at the folder's direct entries without descending, so pass the folder that holds the
// target file.
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
}

TEST(ControlIds, KeysAndHidButtonsReadOnlyInTheirExactForms) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Values sit on both sides of the limits: key numbers 1 and 254 pass, 0 and 255 do not. In a
    // hid id the first number runs from 0 to 255, the second must be 9, the third runs from 1 to
    // 65535 and the fourth from 0 to 65535. A leading plus is accepted, a minus is not. The
    // twenty-digit number does not fit in 64 bits and must be refused, not wrapped.
    const Case cases[] = {
        {"key:29:e0", true},       {"key:29:normal", true},  {"key:69:e1", true},      {"key:1:normal", true},
        {"key:254:e0", true},      {"key:+29:normal", true}, {"hid:0:9:1:0", true},    {"hid:255:9:65535:65535", true},
        {"hid:+0:+9:+3:+0", true}, {"key:0:e0", false},      {"key:255:normal", false}, {"key:29:E0", false},
        {"key:-1:normal", false},  {"key:+:normal", false},  {"key::normal", false},    {"key:29", false},
        {"key:29:normal:", false}, {"key:2 9:normal", false}, {"KEY:29:normal", false}, {"hid:1:8:3:0", false},
        {"hid:1:9:0:0", false},    {"hid:256:9:1:0", false}, {"hid:0:9:65536:0", false}, {"hid:0:9:1:65536", false},
        {"hid:0:9:1", false},      {"hid:0:9:1:0:0", false}, {"", false},              {"key:99999999999999999999:e0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::is_valid_control_id(c.text), c.valid) << c.text;
}

TEST(ControlIds, DigestSuffixIsExactlySixtyFourLowerCaseHexDigits) {
    EXPECT_TRUE(devices::has_digest_suffix("raw:" + kHex, "raw:"));
    EXPECT_FALSE(devices::has_digest_suffix("raw:" + std::string(63, 'a') + "A", "raw:"));
    EXPECT_FALSE(devices::has_digest_suffix("raw:" + std::string(63, 'a'), "raw:"));
    EXPECT_FALSE(devices::has_digest_suffix("raw:" + kHex + "0", "raw:"));
    EXPECT_FALSE(devices::has_digest_suffix("mic:" + kHex, "raw:"));
}

TEST(VoiceBindingCheck, EachRuleRefusesWithInvalidConfiguration) {
    constexpr auto kRefused = static_cast<std::uint8_t>(NativeVoiceError::invalid_configuration);
    // The unchanged record has to pass first, or the refusals below would say nothing about the
    // field they change.
    EXPECT_EQ(validate_voice_binding(valid_configuration()), kNoVoiceError);

    auto at_cap = valid_configuration();
    at_cap.binding.control_id = padded_control_id(devices::kControlIdMaxBytes);
    EXPECT_EQ(validate_voice_binding(at_cap), kNoVoiceError);

    struct Case {
        const char* what;
        void (*change)(VoiceConfiguration&);
    };
    // The lambdas capture nothing, so they convert to plain function pointers; one that captured a
    // local would not compile here.
    const Case cases[] = {
        {"upper-case language", [](VoiceConfiguration& c) { c.language = "EN"; }},
        {"other language", [](VoiceConfiguration& c) { c.language = "de"; }},
        {"language with more bytes", [](VoiceConfiguration& c) { c.language = "en "; }},
        {"upper-case microphone digit", [](VoiceConfiguration& c) { c.microphone_id = "mic:" + std::string(63, '0') + "A"; }},
        {"short microphone id", [](VoiceConfiguration& c) { c.microphone_id = "mic:" + std::string(63, '0'); }},
        {"upper-case voice digit", [](VoiceConfiguration& c) { c.voice_id = "voice:" + std::string(64, 'F'); }},
        {"voice id with the microphone prefix", [](VoiceConfiguration& c) { c.voice_id = "mic:" + kHex; }},
        {"device without its prefix", [](VoiceConfiguration& c) { c.binding.device_stable_id = kHex; }},
        {"invalid control id", [](VoiceConfiguration& c) { c.binding.control_id = "key:0:e0"; }},
        {"control id of 129 bytes", [](VoiceConfiguration& c) { c.binding.control_id = padded_control_id(129); }},
    };
    for (const auto& c : cases) {
        auto configuration = valid_configuration();
        c.change(configuration);
        EXPECT_EQ(validate_voice_binding(configuration), kRefused) << c.what;
    }
    // The 129-byte id names a valid control: only the length refuses it.
    EXPECT_TRUE(devices::is_valid_control_id(padded_control_id(129)));
}

TEST(VoiceConfigurationText, WrittenCompactInItsOrderAndReadBackInBothForms) {
    const auto configuration = valid_configuration();
    // Compared byte for byte, so key order and the lack of spaces are part of the written format.
    // Reading is looser: whitespace around the record is accepted.
    const std::string expected = R"({"binding":{"deviceStableId":"raw:)" + kHex +
                                 R"(","controlId":"key:29:e0","mode":"toggle"},"microphoneId":")" +
                                 configuration.microphone_id + R"(","voiceId":")" + configuration.voice_id +
                                 R"(","language":"es","autoRead":true,"silenceOnBraking":false})";
    EXPECT_EQ(text_of_configuration(configuration), expected);
    EXPECT_EQ(decode_voice_configuration(" \n" + expected + "\t"), configuration);

    // The array form drops the names, so position alone tells the fields apart, in the order the
    // object form writes them. Here the binding inside the array is still an object.
    const std::string array = R"([{"deviceStableId":"raw:)" + kHex + R"(","controlId":"key:29:e0","mode":"toggle"},")" +
                              configuration.microphone_id + R"(",")" + configuration.voice_id + R"(","es",true,false])";
    EXPECT_EQ(decode_voice_configuration(array), configuration);
    // The binding may take the array form too, as every record of this decoder does.
    const std::string nested = R"([["raw:)" + kHex + R"(","key:29:e0","toggle"],")" + configuration.microphone_id +
                               R"(",")" + configuration.voice_id + R"(","es",true,false])";
    EXPECT_EQ(decode_voice_configuration(nested), configuration);
}

TEST(VoiceConfigurationText, AnythingBesideTheExactFieldsIsRefused) {
    const std::string good = text_of_configuration(valid_configuration());
    // The piece to replace must occur in the good text. If it does not, find returns npos and
    // replace throws, so a stale case fails instead of testing unchanged text.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Unknown fields are refused at both levels, and a repeated field is refused even when both
    // values agree. The number 1 does not stand for true, and null does not stand for a string.
    const std::string cases[] = {
        replaced(R"("silenceOnBraking":false})", R"("silenceOnBraking":false,"extra":1})"),
        replaced(R"(,"silenceOnBraking":false})", "}"),
        replaced(R"("autoRead":true)", R"("autoRead":true,"autoRead":true)"),
        replaced(R"("autoRead":true)", R"("autoRead":1)"),
        replaced(R"("mode":"toggle")", R"("mode":"Toggle")"),
        replaced(R"("mode":"toggle")", R"("mode":"toggle","extra":null)"),
        replaced(R"("language":"es")", R"("language":null)"),
        good + "{}",
        good.substr(0, good.size() - 1),
        R"([1,2])",
        "\"text\"",
    };
    for (const auto& text : cases) EXPECT_FALSE(decode_voice_configuration(text).has_value()) << text;
}

TEST(VoicePreferenceFile, ReadOnlyFromASmallRegularFileThatPassesTheCheck) {
    const test::TempDir dir;
    const std::string good = text_of_configuration(valid_configuration());
    EXPECT_EQ(read_voice_preference(dir / "missing.json"), std::nullopt);

    // Padded with spaces to exactly the limit. The next file holds the same record and is one byte
    // longer, so size alone decides between them.
    const auto at_cap = dir.write("at-cap.json", good + std::string(kVoicePreferenceFileLimit - good.size(), ' '));
    EXPECT_EQ(read_voice_preference(at_cap), valid_configuration());
    const auto over_cap =
        dir.write("over-cap.json", good + std::string(kVoicePreferenceFileLimit + 1 - good.size(), ' '));
    EXPECT_EQ(read_voice_preference(over_cap), std::nullopt);

    // The link points at the file just read with success, so the refusal comes from the link and
    // not from the content.
    fs::create_symlink(at_cap, dir / "link.json");
    EXPECT_EQ(read_voice_preference(dir / "link.json"), std::nullopt);
    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(read_voice_preference(dir / "folder.json"), std::nullopt);
    EXPECT_EQ(read_preference_file(dir / "folder.json", kVoicePreferenceFileLimit).status,
              PreferenceFile::Status::refused);
    EXPECT_EQ(read_preference_file(dir / "missing.json", kVoicePreferenceFileLimit).status,
              PreferenceFile::Status::absent);

    // The next two files keep the right fields and types, but a value breaks a rule of
    // validate_voice_binding.
    auto upper = valid_configuration();
    upper.language = "ES";
    EXPECT_EQ(read_voice_preference(dir.write("upper.json", text_of_configuration(upper))), std::nullopt);
    auto long_control = valid_configuration();
    long_control.binding.control_id = padded_control_id(129);
    EXPECT_EQ(read_voice_preference(dir.write("long.json", text_of_configuration(long_control))), std::nullopt);
}

TEST(VoicePreferenceFile, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const test::TempDir dir;
    // The test creates neither of the two folders, so the write has to make them.
    const auto path = dir / "local-voice" / "nested" / std::string(kVoicePreferenceFileName);
    const test::LogCapture log("zarnel_divuved::audio::host=debug");

    ASSERT_TRUE(write_voice_preference(path, valid_configuration()).has_value());
    EXPECT_EQ(read_voice_preference(path), valid_configuration());
    EXPECT_TRUE(log.contains("voice preference saved"));

    auto changed = valid_configuration();
    changed.binding.mode = BindingMode::hold;
    ASSERT_TRUE(write_voice_preference(path, changed).has_value());
    EXPECT_EQ(read_voice_preference(path), changed);
    EXPECT_TRUE(temporary_files(path.parent_path()).empty());
}

TEST(VoicePreferenceFile, AFailedWriteKeepsTheOldFile) {
    const test::TempDir dir;
    const auto path = dir / std::string(kVoicePreferenceFileName);
    ASSERT_TRUE(write_voice_preference(path, valid_configuration()).has_value());

    // Too long a text is not written at all (the check is the caller's).
    auto oversized = valid_configuration();
    // This field alone is as long as the whole file may be, so the record around it must go over
    // the limit.
    oversized.microphone_id = std::string(kVoicePreferenceFileLimit, 'm');
    EXPECT_FALSE(write_voice_preference(path, oversized).has_value());
    EXPECT_EQ(read_voice_preference(path), valid_configuration());

    // A folder in the target's place cannot be replaced: the rename fails.
    const auto blocked = dir / "blocked.json";
    // The inner folder makes the target a non-empty directory, and its survival shows that the
    // failed write removed nothing there.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(write_voice_preference(blocked, valid_configuration()).has_value());
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_TRUE(temporary_files(dir.path()).empty());

    // A file where the folder should be.
    const auto under_file = path / "voice-preference.json";
    EXPECT_FALSE(write_voice_preference(under_file, valid_configuration()).has_value());
    EXPECT_EQ(read_voice_preference(path), valid_configuration());
}

}  // namespace
}  // namespace zv::voice
