#pragma once

// Reading settings from JSON text the way the scene store does (parsed
// strictly into a value first) and the way a scene action does (buffered
// members, numeric tags allowed), and the first error's message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "readout/scene/widget_settings.hpp"

namespace zv::readout::testing {

inline core::Json json(std::string_view text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : core::Json();
}

inline std::expected<WidgetSettings, core::JsonError> from_value(std::string_view text) {
    return deserialize_widget_settings_value(json(text));
}

inline std::expected<WidgetSettings, core::JsonError> from_action(std::string_view text) {
    return deserialize_widget_settings(json(text));
}

// The refusal's message, or "read" when the settings were accepted.
inline std::string refusal(const std::expected<WidgetSettings, core::JsonError>& r) {
    return r ? std::string("read") : r.error().message;
}

inline std::string text_of(const WidgetSettings& s) {
    std::string out;
    write_widget_settings(s, out);
    return out;
}

// The settings written and read back again.
inline WidgetSettings round_trip(const WidgetSettings& s) {
    auto back = from_value(text_of(s));
    EXPECT_TRUE(back.has_value()) << refusal(back) << " in " << text_of(s);
    return back ? *back : s;
}

// The default text of a kind with one member's value replaced, or the member
// removed when `value` is empty. The member is found by its key's first
// appearance.
inline std::string default_with(WidgetKind kind, std::string_view key, std::string_view value) {
    std::string text = text_of(default_widget_settings(kind));
    const auto at = text.find("\"" + std::string(key) + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return text;
    const auto start = at + key.size() + 3;
    auto end = start;
    for (int depth = 0; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && depth-- == 0) break;
        if (c == ',' && depth == 0) break;
    }
    if (!value.empty()) return text.replace(start, end - start, value);
    // Take the comma before the member, or after it when it comes first.
    if (text[at - 1] == ',') return text.erase(at - 1, end - at + 1);
    return text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
}

}  // namespace zv::readout::testing
