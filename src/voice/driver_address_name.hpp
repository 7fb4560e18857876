#pragma once

// The rule a driver address name obeys: the name by which the voice addresses
// the driver is spoken and shown, so it is short, a few words at most, and
// free of characters that hide, reorder or mark up text.

#include <string_view>

namespace zv::voice {

// At most 32 characters and 96 bytes as a JSON string, at most three words
// separated by single spaces, no other white space, no control, markup or
// invisible formatting characters. The empty name is valid. `name` must be
// valid UTF-8.
bool is_valid_driver_address_name(std::string_view name);

}  // namespace zv::voice
