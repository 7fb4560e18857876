#pragma once

// The syntax of the identities that name an input device and one of its
// controls, for the checks of a push-to-talk binding that arrives from
// outside (a file, the front end). The ids themselves are made by the input
// reader (control_id_of in input_routes.hpp).

#include <string_view>

namespace zv::platform {

// "key:<1..254>:<e0|e1|normal>" or "hid:<0..255>:9:<1..65535>:<0..65535>".
// Numbers are plain unsigned decimals; a leading "+" is taken, a "-" is not.
// Callers cap the text's length themselves.
bool is_valid_control_id(std::string_view text);

// `prefix` followed by exactly 64 characters of 0-9 and a-f (upper case refused).
bool has_digest_suffix(std::string_view text, std::string_view prefix);

}  // namespace zv::platform
