/*
 * Measures, admits, reads and writes the two pattern texts. Reading starts from the built-in
 * defaults and replaces those the JSON object names, passing their texts through from_text, which
 * weighs the encoded size with json_string_length before storing anything. Writing leaves out a
 * pattern equal to its default, and reading fills that gap with the same default, so a written
 * object reads back as the same pair.
 */
#include "readout/scene/setup_name_patterns.hpp"

#include <array>

#include "core/try.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

std::size_t json_string_length(std::string_view text) {
    // The two enclosing quotes; the text a"b then gives 2 + 1 + 2 + 1 = 6.
    std::size_t n = 2;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
            n += 2;
        } else if (b < 0x20) {
            n += 6;
        } else {
            // Bytes from 0x80 up also count one each, so a two-byte UTF-8 letter adds 2.
            n += 1;
        }
    }
    return n;
}

std::expected<SetupNamePattern, std::string> SetupNamePattern::from_text(std::string_view text) {
    // 126 plain bytes encode to exactly 128 and pass; with one quote among them they encode to 129
    // and are refused.
    if (text.size() > max_bytes || json_string_length(text) > max_encoded_bytes) {
        return std::unexpected(std::string("pattern exceeds encoded limit"));
    }
    return unchecked(text);
}

namespace {

// The order matters: read_value takes index 0 as `qualifying` and index 1 as `race`.
constexpr std::array<std::string_view, 2> pattern_keys = {"qualifying", "race"};

}  // namespace

std::expected<void, core::JsonError> read_value(const core::Json& value, SetupNamePatterns& out) {
    const auto* members = value.get_ptr<const core::Json::object_t*>();
    if (members == nullptr) return std::unexpected(core::invalid_type(value, "setup pattern object"));
    // Filled apart from `out`, so a failed read leaves the caller's patterns untouched.
    SetupNamePatterns read = default_setup_name_patterns();
    std::array<bool, 2> seen{};
    for (const auto& [key, member] : *members) {
        const auto i = codec::index_of(pattern_keys, key);
        if (!i) return std::unexpected(core::unknown_field(key, pattern_keys));
        if (seen[*i]) return std::unexpected(core::duplicate_field(key));
        seen[*i] = true;
        const std::string_view text = ZV_TRY(core::read_string(member));
        auto pattern = SetupNamePattern::from_text(text);
        if (!pattern) return std::unexpected(codec::plain_error(core::JsonErrorKind::InvalidValue, pattern.error()));
        (*i == 0 ? read.qualifying : read.race) = *pattern;
    }
    out = read;
    return {};
}

void write_value(std::string& out, const SetupNamePatterns& patterns) {
    out += '{';
    bool first = true;
    if (!qualifying_is_default(patterns)) {
        core::append_json_key(out, first, "qualifying");
        core::append_json_string(out, patterns.qualifying.text());
    }
    if (!race_is_default(patterns)) {
        core::append_json_key(out, first, "race");
        core::append_json_string(out, patterns.race.text());
    }
    out += '}';
}

}  // namespace zv::readout
