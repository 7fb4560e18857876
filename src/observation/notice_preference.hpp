#pragma once

// The deck's two notice preferences ("local-voice/voice-telemetry-notice-
// preference.json" and "local-voice/voice-output-notice-preference.json"),
// read strictly: a file that is not a small regular file holding exactly the
// expected record gives the defaults. Also the reader of the voice side's
// other small settings files, and the telemetry notice state the live host
// keeps for the timing tick.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv::observation {

inline constexpr std::string_view kLocalVoiceFolderName = "local-voice";
inline constexpr std::string_view kTelemetryNoticeFileName = "voice-telemetry-notice-preference.json";
inline constexpr std::string_view kAudioNoticeFileName = "voice-output-notice-preference.json";
inline constexpr std::size_t kNoticePreferenceFileLimit = 256;
inline constexpr std::size_t kSmallSettingsFileLimit = 512;
// Revisions stay below 2^53 so that every JSON reader holds them exactly.
inline constexpr std::uint64_t kNoticeRevisionLimit = std::uint64_t{1} << 53;

// The defaults (revision 0, off) stand for an absent or refused file.
struct TelemetryNoticePreference {
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    bool enabled = false;

    bool operator==(const TelemetryNoticePreference&) const = default;
};

struct AudioNoticePreference {
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    bool toggle_acknowledgment = false;

    bool operator==(const AudioNoticePreference&) const = default;
};

// An object with exactly "schemaVersion" (1), "revision" (below 2^53) and
// "enabled" / "toggleAcknowledgment"; white space around it only.
std::expected<TelemetryNoticePreference, core::JsonError> decode_telemetry_notice_preference(std::string_view text);
std::expected<AudioNoticePreference, core::JsonError> decode_audio_notice_preference(std::string_view text);

// The record in the file when it is a regular file (a link is not followed)
// of at most 256 bytes that decodes; otherwise none, and the caller takes the
// defaults. Nothing is logged and the file is left as it is.
template <class Record>
std::optional<Record> read_notice_preference_file(const std::filesystem::path& path);
template <>
std::optional<TelemetryNoticePreference> read_notice_preference_file(const std::filesystem::path& path);
template <>
std::optional<AudioNoticePreference> read_notice_preference_file(const std::filesystem::path& path);

// A small settings file of the voice side: its bytes, absent (nothing by that
// name), or unusable (a folder, a link, more than 512 bytes, or a lookup or
// read that failed); the caller decides what unusable means.
struct SmallSettingsFile {
    enum class Status : std::uint8_t { read, absent, unusable };
    Status status = Status::absent;
    std::string bytes;
};
SmallSettingsFile read_small_settings_file(const std::filesystem::path& path);

// ---- the telemetry notice state --------------------------------------------

// Shared by whoever was told of the arming; the state and its copies refer to
// the same token, which is how a reader tells one arming from another.
struct NoticeArmToken {};

struct NoticeArm {
    std::shared_ptr<const NoticeArmToken> token;
    std::uint64_t armed_at_us = 0;  // the live clock's stamp of the arming
};

class TelemetryNoticeState {
public:
    explicit TelemetryNoticeState(TelemetryNoticePreference preference) : preference_(preference) {}
    // The record in `path`, or the defaults; not armed.
    static std::shared_ptr<TelemetryNoticeState> load(const std::filesystem::path& path);

    // Arms the notice for this run when it is enabled and not armed yet;
    // waits for the lock, so only the live host's start calls it.
    void arm(std::uint64_t now_us);

    // The lock over the record and the arming; the voice commands hold it
    // only to replace the record.
    std::mutex& mutex() { return mutex_; }
    // Read only with mutex() held.
    const TelemetryNoticePreference& preference() const { return preference_; }

private:
    friend std::optional<NoticeArm> current_notice_arm(TelemetryNoticeState& state);

    std::mutex mutex_;
    TelemetryNoticePreference preference_;
    std::optional<NoticeArm> arm_;
};

// The arming, when there is one and the lock is free at this moment: the
// timing tick calls this and must never wait for the lock.
std::optional<NoticeArm> current_notice_arm(TelemetryNoticeState& state);

}  // namespace zv::observation
