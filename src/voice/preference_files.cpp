/*
 * Turns the voice configuration into compact JSON and back, and keeps it in one small file.
 * Loading runs through a capped file read, a strict parse, field decoding and last the rule check,
 * and a failure at any of these steps ends in no configuration. Decoding alone accepts values that
 * break the rules, so whoever decodes a command argument has to run the check as well. The reader
 * and the writer take their field names from the same two arrays, which keeps both directions in
 * step.
 */
#include "voice/preference_files.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "devices/input_routes.hpp"

#include <array>
#include <span>
#include <system_error>
#include <utility>

namespace zv::voice {

namespace {

// Reader and writer pick these names by index, so their order is part of the format: moving an
// entry without changing both functions would pair a value with another field's name.
constexpr std::array<std::string_view, 6> kConfigurationFields{"binding",  "microphoneId", "voiceId",
                                                               "language", "autoRead",     "silenceOnBraking"};
constexpr std::array<std::string_view, 3> kBindingFields{"deviceStableId", "controlId", "mode"};
constexpr core::RecordShape kConfigurationShape{.name = "VoiceConfiguration", .fields = kConfigurationFields};
constexpr core::RecordShape kBindingShape{.name = "Binding", .fields = kBindingFields};

// A plain value such as a number is refused first, with an error that names the struct; objects
// and arrays both go on to the record reader, and the first field that fails ends the decoding.
std::expected<Binding, core::JsonError> decode_binding(const core::Json& json) {
    if (!json.is_object() && !json.is_array()) return std::unexpected(core::invalid_type(json, "struct Binding"));
    const auto record = ZV_TRY(core::Record::read(json, kBindingShape));
    Binding binding;
    binding.device_stable_id = ZV_TRY(record.get<std::string>(kBindingFields[0]));
    binding.control_id = ZV_TRY(record.get<std::string>(kBindingFields[1]));
    // The mode is read as text first, because it still has to be matched to a binding mode; text
    // that matches none is returned in the error together with the two accepted words.
    const core::Json* mode_json = ZV_TRY(record.require(kBindingFields[2]));
    const auto mode_text = ZV_TRY(core::read_string(*mode_json));
    const auto mode = binding_mode_from_text(mode_text);
    if (!mode) {
        constexpr std::array<std::string_view, 2> kModes{"hold", "toggle"};
        return std::unexpected(core::unknown_variant(mode_text, kModes));
    }
    binding.mode = *mode;
    return binding;
}

}  // namespace

// Only a file that was not found becomes absent. Every other read error becomes refused, so a
// caller can tell "nothing saved yet" from "something is there but cannot be used".
PreferenceFile read_preference_file(const std::filesystem::path& path, std::size_t cap) {
    auto bytes = core::read_file_limited(path, cap, {.regular_only = true});
    if (bytes) return {PreferenceFile::Status::read, std::move(*bytes)};
    return {bytes.error().kind == core::ReadFileErrorKind::not_found ? PreferenceFile::Status::absent
                                                                       : PreferenceFile::Status::refused,
            {}};
}

// Each refusal gives the same byte, so the result does not tell which field failed. The two
// switches and the binding mode are not looked at.
std::uint8_t validate_voice_binding(const VoiceConfiguration& configuration) {
    constexpr auto kRefused = static_cast<std::uint8_t>(NativeVoiceError::invalid_configuration);
    const auto& language = configuration.language;
    if (language != "en" && language != "es") return kRefused;
    if (!devices::has_digest_suffix(configuration.microphone_id, "mic:")) return kRefused;
    if (!devices::has_digest_suffix(configuration.voice_id, "voice:")) return kRefused;
    const auto& binding = configuration.binding;
    if (!devices::has_digest_suffix(binding.device_stable_id, "raw:")) return kRefused;
    // The length is tested first, so the validity test does not run on an id over the limit.
    if (binding.control_id.size() > devices::kControlIdMaxBytes || !devices::is_valid_control_id(binding.control_id)) {
        return kRefused;
    }
    return kNoVoiceError;
}

// Fields are read in their fixed order and the first error is returned, so a bad binding hides a
// bad language behind it.
std::expected<VoiceConfiguration, core::JsonError> read_voice_configuration(const core::Json& json) {
    if (!json.is_object() && !json.is_array()) return std::unexpected(core::invalid_type(json, "struct VoiceConfiguration"));
    const auto record = ZV_TRY(core::Record::read(json, kConfigurationShape));
    VoiceConfiguration configuration;
    const core::Json* binding_json = ZV_TRY(record.require(kConfigurationFields[0]));
    configuration.binding = ZV_TRY(decode_binding(*binding_json));
    configuration.microphone_id = ZV_TRY(record.get<std::string>(kConfigurationFields[1]));
    configuration.voice_id = ZV_TRY(record.get<std::string>(kConfigurationFields[2]));
    configuration.language = ZV_TRY(record.get<std::string>(kConfigurationFields[3]));
    configuration.auto_read = ZV_TRY(record.get<bool>(kConfigurationFields[4]));
    configuration.silence_on_braking = ZV_TRY(record.get<bool>(kConfigurationFields[5]));
    return configuration;
}

std::expected<VoiceConfiguration, core::JsonError> decode_voice_configuration(std::string_view text) {
    const auto json = ZV_TRY(core::parse_strict(text));
    return read_voice_configuration(json);
}

// The binding is written with a `first` flag of its own, so nesting it does not disturb the key
// separators of the surrounding object.
void append_binding(std::string& out, const Binding& binding) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, kBindingFields[0]);
    core::append_json_string(out, binding.device_stable_id);
    core::append_json_key(out, first, kBindingFields[1]);
    core::append_json_string(out, binding.control_id);
    core::append_json_key(out, first, kBindingFields[2]);
    core::append_json_string(out, text_of(binding.mode));
    out += '}';
}

void append_voice_configuration(std::string& out, const VoiceConfiguration& configuration) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, kConfigurationFields[0]);
    append_binding(out, configuration.binding);
    core::append_json_key(out, first, kConfigurationFields[1]);
    core::append_json_string(out, configuration.microphone_id);
    core::append_json_key(out, first, kConfigurationFields[2]);
    core::append_json_string(out, configuration.voice_id);
    core::append_json_key(out, first, kConfigurationFields[3]);
    core::append_json_string(out, configuration.language);
    core::append_json_key(out, first, kConfigurationFields[4]);
    // Written bare, without quotes, because the reader asks for a JSON boolean here.
    out += configuration.auto_read ? "true" : "false";
    core::append_json_key(out, first, kConfigurationFields[5]);
    out += configuration.silence_on_braking ? "true" : "false";
    out += '}';
}

std::optional<VoiceConfiguration> read_voice_preference(const std::filesystem::path& path) {
    const auto file = read_preference_file(path, kVoicePreferenceFileLimit);
    if (file.status != PreferenceFile::Status::read) return std::nullopt;
    auto configuration = decode_voice_configuration(file.bytes);
    // Decoding succeeds for a language of "fr", but the check refuses it, so such a file gives the
    // same result as a missing one.
    if (!configuration || validate_voice_binding(*configuration) != kNoVoiceError) return std::nullopt;
    return std::move(*configuration);
}

// The configuration check is not run here: one that breaks a rule is written all the same, and
// read_voice_preference then returns none for it.
std::expected<void, std::string> write_voice_preference(const std::filesystem::path& path,
                                                        const VoiceConfiguration& configuration) {
    // A bare file name has no folder part, so there is nothing to create. A folder that already
    // exists is not an error.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected("cannot create " + path.parent_path().string() + ": " + error.message());
    }
    std::string text;
    append_voice_configuration(text, configuration);
    // This is the cap the reader uses, tested before the old file is touched: 4096 bytes are
    // written, while 4097 would replace a readable file with one that is refused at the next
    // start.
    if (text.size() > kVoicePreferenceFileLimit) {
        return std::unexpected("the voice preference takes " + std::to_string(text.size()) + " bytes, more than " +
                               std::to_string(kVoicePreferenceFileLimit));
    }
    ZV_TRY(core::replace_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // Reached only after the replacement succeeded, since a failure has already returned its
    // error.
    core::log::event(core::log::logger<"audio::host">(), core::log::Level::debug, "voice preference saved");
    return {};
}

}  // namespace zv::voice
