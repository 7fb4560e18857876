/*
 * Checks how two small notice preference records, telemetry and audio, get from bytes on disk to a
 * state that can be armed. Decoding is tested on text alone, then file reading adds limits on size
 * and file type, and the last tests cover the telemetry state built from such a file. That state
 * is shared between threads under its own mutex, and the reader of its arming returns nothing
 * rather than wait for the lock.
 */
#include "observation/notice_preference.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::observation {
namespace {

namespace fs = std::filesystem;

// The valid telemetry record the tests below share. It is 47 bytes long, which the padded size
// cases build on.
constexpr std::string_view kOn = R"({"schemaVersion":1,"revision":3,"enabled":true})";

// Member order and surrounding white space are free, but a missing, extra or repeated member,
// another type or trailing text refuses the whole record. The revision may reach 9007199254740991,
// which is 2^53 - 1, and one more is refused. A version written as 1.0 is refused too, as is a
// leading byte order mark.
TEST(NoticePreferenceDecode, AcceptsOnlyTheExactRecord) {
    struct Case {
        std::string text;
        std::optional<TelemetryNoticePreference> expected;
    };
    const std::vector<Case> cases = {
        {std::string(kOn), TelemetryNoticePreference{1, 3, true}},
        {" \t\r\n{\"revision\":9007199254740991,\"enabled\":false,\"schemaVersion\":1}\n ",
         TelemetryNoticePreference{1, 9007199254740991, false}},
        {R"({"schemaVersion":1,"revision":9007199254740992,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":2,"revision":3,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":300,"revision":3,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":1.0,"revision":3,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":1,"revision":-1,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"enabled":1})", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"enabled":true,"x":0})", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"enabled":true,"enabled":true})", std::nullopt},
        {R"({"schemaVersion":1,"revision":3})", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"toggleAcknowledgment":true})", std::nullopt},
        {R"([1,3,true])", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"enabled":true} x)", std::nullopt},
        {R"({"schemaVersion":1,"revision":3,"enab)", std::nullopt},
        {"\xEF\xBB\xBF" + std::string(kOn), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decode_telemetry_notice_preference(c.text);
        // A decoding error becomes an empty optional, so one comparison covers both accepted and
        // refused texts.
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.expected);
    }

    EXPECT_EQ(decode_audio_notice_preference(R"({"schemaVersion":1,"revision":7,"toggleAcknowledgment":true})"),
              (AudioNoticePreference{1, 7, true}));
    // A valid telemetry record is no audio record: its flag is called enabled, not
    // toggleAcknowledgment.
    EXPECT_FALSE(decode_audio_notice_preference(kOn));
}

TEST(NoticePreferenceDecode, ErrorsNameTheRecord) {
    EXPECT_EQ(decode_telemetry_notice_preference("[]").error().message.find("a telemetry notice preference object") !=
                  std::string::npos,
              true);
    EXPECT_EQ(decode_audio_notice_preference("true").error().message.find("an audio notice preference object") !=
                  std::string::npos,
              true);
    // The shape is right here and only the version is not, so the message says unsupported instead
    // of naming the expected object.
    EXPECT_EQ(decode_telemetry_notice_preference(R"({"schemaVersion":2,"revision":0,"enabled":true})").error().message,
              "unsupported telemetry notice preference");
    // A revision one above the limit gives the same kind of message as an unknown version.
    EXPECT_EQ(
        decode_audio_notice_preference(R"({"schemaVersion":1,"revision":9007199254740992,"toggleAcknowledgment":true})")
            .error()
            .message,
        "unsupported audio notice preference");
}

TEST(NoticePreferenceFile, OnlyASmallRegularFileIsRead) {
    struct Case {
        std::string name;
        std::function<void(const test::TempDir&, const fs::path&)> make;
        bool read;
    };
    // Refusals come from the path (absent, link, folder), from the size (over 256 bytes) or from
    // the content. The truncated case keeps 30 characters and so ends right after the colon that
    // follows revision.
    const std::vector<Case> cases = {
        {"valid", [](const auto& dir, const auto& p) { dir.write(p.filename().string(), kOn); }, true},
        {"256 bytes",
         [](const auto& dir, const auto& p) {
             // 47 bytes of record and 209 spaces make exactly 256, the largest size still read.
             dir.write(p.filename().string(), std::string(kOn) + std::string(256 - kOn.size(), ' '));
         },
         true},
        {"absent", [](const auto&, const auto&) {}, false},
        {"257 bytes of valid JSON",
         [](const auto& dir, const auto& p) {
             // One more space makes 257 bytes. The text would still decode, so the refusal can
             // come from the size alone.
             dir.write(p.filename().string(), std::string(kOn) + std::string(257 - kOn.size(), ' '));
         },
         false},
        {"link to a valid file",
         [](const auto& dir, const auto& p) { fs::create_symlink(dir.write("target.json", kOn), p); }, false},
        {"folder", [](const auto&, const auto& p) { fs::create_directory(p); }, false},
        {"truncated", [](const auto& dir, const auto& p) { dir.write(p.filename().string(), kOn.substr(0, 30)); },
         false},
        {"not JSON", [](const auto& dir, const auto& p) { dir.write(p.filename().string(), "enabled=true"); }, false},
        {"wrong shape", [](const auto& dir, const auto& p) { dir.write(p.filename().string(), R"({"enabled":true})"); },
         false},
        {"empty", [](const auto& dir, const auto& p) { dir.write(p.filename().string(), ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path path = dir / kTelemetryNoticeFileName;
        c.make(dir, path);
        // symlink_status looks at the link itself, not its target. Comparing the type before and
        // after the read shows that a refused path is not created, removed or replaced by another
        // kind of file.
        const auto before = fs::symlink_status(path).type();
        const auto read = read_notice_preference_file<TelemetryNoticePreference>(path);
        EXPECT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(*read, (TelemetryNoticePreference{1, 3, true}));
        }
        EXPECT_EQ(fs::symlink_status(path).type(), before);
    }

    const test::TempDir dir;
    const auto audio = dir.write(kAudioNoticeFileName, R"({"schemaVersion":1,"revision":2,"toggleAcknowledgment":true})");
    EXPECT_EQ(read_notice_preference_file<AudioNoticePreference>(audio), (AudioNoticePreference{1, 2, true}));
    // The file is sound but holds the telemetry record, so reading it as the audio type gives
    // nothing.
    EXPECT_EQ(read_notice_preference_file<AudioNoticePreference>(dir.write("other.json", kOn)), std::nullopt);
}

// The raw reader judges size and file type, not content: 512 bytes are read and 513 are not. An
// empty file counts as read with size 0, so the status, not the size, tells it from an absent one.
// An unusable file hands over no bytes.
TEST(SmallSettingsFile, BytesAbsentOrUnusable) {
    using Status = SmallSettingsFile::Status;
    struct Case {
        std::string name;
        std::function<fs::path(const test::TempDir&)> make;
        Status status;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"512 bytes", [](const auto& dir) { return dir.write("s.json", std::string(512, 'x')); }, Status::read, 512},
        {"empty", [](const auto& dir) { return dir.write("s.json", ""); }, Status::read, 0},
        {"absent", [](const auto& dir) { return dir / "s.json"; }, Status::absent, 0},
        {"absent folder", [](const auto& dir) { return dir / "none" / "s.json"; }, Status::absent, 0},
        {"513 bytes", [](const auto& dir) { return dir.write("s.json", std::string(513, 'x')); }, Status::unusable, 0},
        {"folder",
         [](const auto& dir) {
             fs::create_directory(dir / "s.json");
             return dir / "s.json";
         },
         Status::unusable, 0},
        {"link",
         [](const auto& dir) {
             fs::create_symlink(dir.write("t.json", "{}"), dir / "s.json");
             return dir / "s.json";
         },
         Status::unusable, 0},
        {"dangling link",
         [](const auto& dir) {
             // The target is never created. The result is still unusable and not absent, because
             // the link itself occupies the path.
             fs::create_symlink(dir / "gone.json", dir / "s.json");
             return dir / "s.json";
         },
         Status::unusable, 0},
        // No file can be there: the same as a missing folder.
        {"below a file", [](const auto& dir) { return dir.write("f", "x") / "s.json"; }, Status::absent, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const auto file = read_small_settings_file(c.make(dir));
        EXPECT_EQ(file.status, c.status);
        EXPECT_EQ(file.bytes.size(), c.size);
    }
}

// An arming needs both an enabled preference and a call to arm; loading alone gives none. The
// first arming fixes the token and the time for the life of the state.
TEST(TelemetryNoticeState, ArmsOnceWhenEnabled) {
    const test::TempDir dir;
    const auto on = TelemetryNoticeState::load(dir.write(kTelemetryNoticeFileName, kOn));
    EXPECT_EQ(current_notice_arm(*on), std::nullopt);
    on->arm(1500);
    const auto first = current_notice_arm(*on);
    ASSERT_TRUE(first);
    EXPECT_NE(first->token, nullptr);
    EXPECT_EQ(first->armed_at_us, 1500u);
    on->arm(9000);  // a second start in the same run keeps the first arming
    const auto again = current_notice_arm(*on);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, first->token);
    EXPECT_EQ(again->armed_at_us, 1500u);

    // With no file, load still returns a state, holding the default preference, and arming that
    // state has no visible effect.
    const auto off = TelemetryNoticeState::load(dir / "absent.json");
    {
        // The preference is read under the state's mutex. The inner scope must end before
        // current_notice_arm is called, which returns nothing while the lock is held and would
        // then satisfy the last check for the wrong reason.
        const std::lock_guard lock(off->mutex());
        EXPECT_EQ(off->preference(), TelemetryNoticePreference{});
    }
    off->arm(1500);
    EXPECT_EQ(current_notice_arm(*off), std::nullopt);
}

// An empty result can mean not armed or lock busy, and the caller cannot tell which. The state is
// armed up front so that here it can only mean busy.
TEST(TelemetryNoticeState, ReaderNeverWaitsForTheLock) {
    TelemetryNoticeState state(TelemetryNoticePreference{1, 3, true});
    state.arm(10);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        const std::lock_guard lock(state.mutex());
        held.set_value();
        release.get_future().wait();
    });
    // Waits until the other thread really has the lock; an earlier read could find it free and
    // return the arming.
    held.get_future().wait();
    // Were the read to wait, it would wait for the release below and never return.
    EXPECT_EQ(current_notice_arm(state), std::nullopt);
    release.set_value();
    holder.join();
    // After the join the lock is free and the arming shows again, so the empty read lost nothing.
    EXPECT_TRUE(current_notice_arm(state));
}

}  // namespace
}  // namespace zv::observation
