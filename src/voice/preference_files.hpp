#pragma once

// The voice configuration file ("local-voice/voice-preference.json"), its
// check, and the reader that every small preference file of the voice folder
// goes through. The telemetry notice preference is the live host's
// (observation/notice_preference.hpp); the driver address and the radar output
// preference have headers of their own.

#include "core/json.hpp"
#include "core/try.hpp"
#include "voice/voice_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::voice {

inline constexpr std::string_view kVoicePreferenceFileName = "voice-preference.json";
inline constexpr std::size_t kVoicePreferenceFileLimit = 4096;
// A preference file's bytes, or why there are none: absent (nothing by that
// name) or refused (a folder, a link, more than the cap, or a lookup or read
// that failed).
struct PreferenceFile {
    enum class Status : std::uint8_t { read, absent, refused };
    Status status = Status::absent;
    std::string bytes;
};
// Only a regular file named directly (a link is not followed) of at most
// `cap` bytes; at most cap + 1 bytes are read, so a file that grew since its
// size was looked at is still refused.
PreferenceFile read_preference_file(const std::filesystem::path& path, std::size_t cap);

// Parses `text` as one record of `shape` (an object, or an array where the
// shape allows it; `expected` names it when it is neither) and hands the
// record to `read_fields`, which reads the fields and checks nothing else.
template <class ReadFields>
auto decode_preference_record(std::string_view text, const core::RecordShape& shape, std::string_view expected,
                              ReadFields read_fields) -> decltype(read_fields(std::declval<const core::Record&>())) {
    const auto json = ZV_TRY(core::parse_strict(text));
    if (!json.is_object() && !(shape.allow_array && json.is_array())) {
        return std::unexpected(core::invalid_type(json, expected));
    }
    const auto record = ZV_TRY(core::Record::read(json, shape));
    return read_fields(record);
}

// The configuration check: the status byte the host keeps, kNoVoiceError
// when every rule holds, invalid_configuration at the first that does not:
// the language ("en" or "es"), the microphone ("mic:"), the voice ("voice:"),
// the device ("raw:", each followed by 64 lower-case hex digits) and the
// control id (at most 128 bytes, valid).
std::uint8_t validate_voice_binding(const VoiceConfiguration& configuration);

// The record as an object with exactly its six fields (the binding with its
// three), or as the array of its values in the written order; white space
// around it only. The configuration check is not part of decoding.
std::expected<VoiceConfiguration, core::JsonError> decode_voice_configuration(std::string_view text);
// The same for a value already parsed: the configuration argument of a command.
std::expected<VoiceConfiguration, core::JsonError> read_voice_configuration(const core::Json& json);

// Compact, fields in their fixed order: what the file and the front end get.
void append_voice_configuration(std::string& out, const VoiceConfiguration& configuration);
void append_binding(std::string& out, const Binding& binding);

// The saved configuration, when the file reads, decodes and passes the check;
// none otherwise, silently.
std::optional<VoiceConfiguration> read_voice_preference(const std::filesystem::path& path);

// Creates the file's folder, then replaces the file through a temporary file
// of its own (".tmp" and six random letters and digits) that is flushed and
// renamed over it; a text over 4,096 bytes is not written. On any failure the
// old file stays as it was and no temporary file is left; the error says why
// (callers go on with the configuration they applied).
std::expected<void, std::string> write_voice_preference(const std::filesystem::path& path,
                                                        const VoiceConfiguration& configuration);

}  // namespace zv::voice
