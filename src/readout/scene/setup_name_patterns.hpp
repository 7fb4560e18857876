#pragma once

// The two setup-name patterns of the engineer card: the call-out engine tests
// the loaded setup's name against `qualifying` in qualifying sessions and
// against `race` in races, each default recognising a setup made for the other
// kind. A pattern is a short text kept inline; its limits keep the written
// form of a whole settings record small.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zv::readout {

class SetupNamePattern {
public:
    static constexpr std::size_t max_bytes = 126;
    static constexpr std::size_t max_encoded_bytes = 128;  // the quotes included

    // The only way from outside data: refuses with "pattern exceeds encoded
    // limit" a text over 126 bytes or whose JSON string is over 128 bytes.
    static std::expected<SetupNamePattern, std::string> from_text(std::string_view text);
    // For texts known to fit (the built-in defaults).
    static constexpr SetupNamePattern unchecked(std::string_view text) {
        SetupNamePattern p;
        for (std::size_t i = 0; i < text.size() && i < max_bytes; ++i) p.bytes_[i] = text[i];
        p.length_ = static_cast<std::uint8_t>(text.size() < max_bytes ? text.size() : max_bytes);
        return p;
    }

    std::string_view text() const { return {bytes_.data(), length_}; }

    // Bytes past the length stay zero, so comparing the storage compares texts.
    bool operator==(const SetupNamePattern&) const = default;

private:
    std::array<char, max_bytes> bytes_{};
    std::uint8_t length_ = 0;
};

// Bytes of the JSON string our writer makes of `text`, quotes included.
std::size_t json_string_length(std::string_view text);

struct SetupNamePatterns {
    SetupNamePattern qualifying;
    SetupNamePattern race;

    bool operator==(const SetupNamePatterns&) const = default;
};

inline constexpr SetupNamePattern default_qualifying_pattern =
    SetupNamePattern::unchecked("(?:^|[ ._-])race(?:$|[ ._-])");
inline constexpr SetupNamePattern default_race_pattern =
    SetupNamePattern::unchecked("(?:^|[ ._-])(?:q|quali|qualifying)(?:$|[ ._-])");

constexpr SetupNamePatterns default_setup_name_patterns() {
    return {default_qualifying_pattern, default_race_pattern};
}

inline bool qualifying_is_default(const SetupNamePatterns& p) { return p.qualifying == default_qualifying_pattern; }
inline bool race_is_default(const SetupNamePatterns& p) { return p.race == default_race_pattern; }
inline bool setup_name_patterns_are_default(const SetupNamePatterns& p) {
    return qualifying_is_default(p) && race_is_default(p);
}

// From an object with the optional keys "qualifying" and "race" (each absent
// key keeps its default); the first error ends the read.
std::expected<void, core::JsonError> read_value(const core::Json& value, SetupNamePatterns& out);
// An object holding only the patterns that differ from their defaults.
void write_value(std::string& out, const SetupNamePatterns& patterns);

}  // namespace zv::readout
