/*
 * Reads two small notice preferences, telemetry and audio, from JSON files and holds the telemetry
 * one together with its arm. Both records take the same path: bytes are read under a size limit,
 * decode_notice checks them against a NoticeShape, and a small converter builds the public type.
 * TelemetryNoticeState::load falls back to a default preference when that path fails. Afterwards
 * arm sets the arm under the state's mutex and current_notice_arm reads it without waiting.
 */
#include "observation/notice_preference.hpp"

#include "core/atomic_file.hpp"
#include "core/try.hpp"

#include <array>
#include <utility>

namespace zv::observation {

namespace {

// What tells the two records apart: the name of the flag and the wording of
// their errors.
struct NoticeShape {
    std::string_view record_name;
    // The order matters: decode_notice reads the fields by position, 0 as the version, 1 as the
    // revision and 2 as the flag.
    std::span<const std::string_view> fields;  // schemaVersion, revision, the flag
    std::string_view expected_object;
    std::string_view unsupported;
};

constexpr std::array<std::string_view, 3> kTelemetryFields{"schemaVersion", "revision", "enabled"};
constexpr std::array<std::string_view, 3> kAudioFields{"schemaVersion", "revision", "toggleAcknowledgment"};

constexpr NoticeShape kTelemetryShape{"TelemetryNoticePreference", kTelemetryFields,
                                      "a telemetry notice preference object", "unsupported telemetry notice preference"};
constexpr NoticeShape kAudioShape{"AudioNoticePreference", kAudioFields, "an audio notice preference object",
                                  "unsupported audio notice preference"};

struct NoticeFields {
    std::uint8_t schema_version;
    std::uint64_t revision;
    bool flag;
};

// Each step returns its own error at once, so a wrong type is reported before an unsupported
// value. Arrays are refused as a form of the record.
std::expected<NoticeFields, core::JsonError> decode_notice(std::string_view text, const NoticeShape& shape) {
    const core::Json json = ZV_TRY(core::parse_strict(text));
    if (!json.is_object()) return std::unexpected(core::invalid_type(json, shape.expected_object));
    const core::RecordShape record_shape{.name = shape.record_name, .fields = shape.fields, .allow_array = false};
    const auto record = ZV_TRY(core::Record::read(json, record_shape));
    const auto version = ZV_TRY(record.get<std::uint8_t>(shape.fields[0]));
    const auto revision = ZV_TRY(record.get<std::uint64_t>(shape.fields[1]));
    const auto flag = ZV_TRY(record.get<bool>(shape.fields[2]));
    // The limit itself is already refused; the highest revision accepted is one below it.
    if (version != 1 || revision >= kNoticeRevisionLimit) {
        return std::unexpected(core::JsonError{core::JsonErrorKind::InvalidValue, std::string(shape.unsupported)});
    }
    return NoticeFields{version, revision, flag};
}

// Reads only a regular file named directly, of at most `limit` bytes.
SmallSettingsFile read_settings_bytes(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = core::read_file_limited(path, limit, {.regular_only = true});
    if (bytes) return {SmallSettingsFile::Status::read, std::move(*bytes)};
    // Absence is told apart from other failures, such as a file over the limit, so that a caller
    // can treat a file that was never written differently from one it cannot use.
    return {bytes.error().kind == core::ReadFileErrorKind::not_found ? SmallSettingsFile::Status::absent
                                                                       : SmallSettingsFile::Status::unusable,
            {}};
}

// Missing, unusable and malformed files all end as an empty result; the decoding error is dropped
// here.
std::optional<NoticeFields> read_notice_file(const std::filesystem::path& path, const NoticeShape& shape) {
    auto file = read_settings_bytes(path, kNoticePreferenceFileLimit);
    if (file.status != SmallSettingsFile::Status::read) return std::nullopt;
    auto fields = decode_notice(file.bytes, shape);
    if (!fields) return std::nullopt;
    return *fields;
}

TelemetryNoticePreference telemetry_of(const NoticeFields& fields) {
    return {fields.schema_version, fields.revision, fields.flag};
}

AudioNoticePreference audio_of(const NoticeFields& fields) {
    return {fields.schema_version, fields.revision, fields.flag};
}

}  // namespace

std::expected<TelemetryNoticePreference, core::JsonError> decode_telemetry_notice_preference(std::string_view text) {
    return telemetry_of(ZV_TRY(decode_notice(text, kTelemetryShape)));
}

std::expected<AudioNoticePreference, core::JsonError> decode_audio_notice_preference(std::string_view text) {
    return audio_of(ZV_TRY(decode_notice(text, kAudioShape)));
}

template <>
std::optional<TelemetryNoticePreference> read_notice_preference_file(const std::filesystem::path& path) {
    auto fields = read_notice_file(path, kTelemetryShape);
    if (!fields) return std::nullopt;
    return telemetry_of(*fields);
}

template <>
std::optional<AudioNoticePreference> read_notice_preference_file(const std::filesystem::path& path) {
    auto fields = read_notice_file(path, kAudioShape);
    if (!fields) return std::nullopt;
    return audio_of(*fields);
}

// Returns the bytes undecoded and keeps the status, unlike the preference readers above.
SmallSettingsFile read_small_settings_file(const std::filesystem::path& path) {
    return read_settings_bytes(path, kSmallSettingsFileLimit);
}

std::shared_ptr<TelemetryNoticeState> TelemetryNoticeState::load(const std::filesystem::path& path) {
    return std::make_shared<TelemetryNoticeState>(read_notice_preference_file<TelemetryNoticePreference>(path).value_or(TelemetryNoticePreference{}));
}

// Does nothing when the preference is disabled or an arm is already set, so the first call fixes
// the token and time: after arm(100), arm(200) leaves 100 in place.
void TelemetryNoticeState::arm(std::uint64_t now_us) {
    const std::lock_guard lock(mutex_);
    if (!preference_.enabled || arm_) return;
    arm_ = NoticeArm{std::make_shared<const NoticeArmToken>(), now_us};
}

// Tries the lock and does not wait for it. An empty result therefore means either that nothing is
// armed or that the mutex was held at that moment, and a caller cannot tell which. The arm is
// copied out while the lock is held.
std::optional<NoticeArm> current_notice_arm(TelemetryNoticeState& state) {
    const std::unique_lock lock(state.mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return state.arm_;
}

}  // namespace zv::observation
