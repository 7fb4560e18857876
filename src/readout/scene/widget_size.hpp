#pragma once

// The sizes of a scene widget, "s", "m" and "l"; the session widget's flag
// banner takes the same sizes.

#include <array>
#include <cstdint>
#include <string_view>

#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

enum class WidgetSize : std::uint8_t { S, M, L };

}  // namespace zv::readout

namespace zv::readout::codec {

template <>
struct EnumNames<WidgetSize> {
    static constexpr std::array<std::string_view, 3> names = {"s", "m", "l"};
};

}  // namespace zv::readout::codec
