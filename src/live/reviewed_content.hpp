#pragma once

// The registry of reviewed Le Mans Ultimate content, as the rest of the
// program asks it: whether a car, track and layout it names were reviewed.
// The registry itself and the identity it resolves stay with the source.

#include <string_view>

namespace zv::live {

// False while the registry is unavailable.
bool reviewed_content_contains(std::string_view car_id, std::string_view track_id, std::string_view layout_id);

}  // namespace zv::live
