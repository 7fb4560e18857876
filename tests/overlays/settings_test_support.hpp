#pragma once

// Reading settings from JSON text the way the scene store does (parsed
// strictly into a value first) and the way a scene action does (buffered
// members, numeric tags allowed), and the first error's message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "overlays/widget_settings.hpp"

namespace zv::overlays::testing {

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

}  // namespace zv::overlays::testing
