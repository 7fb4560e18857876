#pragma once

// Value readers for WeekendInfo-style values of the session-info text.

#include <optional>
#include <string_view>

namespace zv::ibt {

// The first white-space-separated word as a number.
std::optional<float> leading_number(std::string_view value);
// Trailing percent signs and blanks removed, then as leading_number.
std::optional<float> percent_number(std::string_view value);
// Exactly a number and the unit C or F (converted); finite.
std::optional<float> celsius_value(std::string_view value);

}  // namespace zv::ibt
