#pragma once

// The action a front-end call asks of the running programme.

#include "core/json.hpp"

#include <cstdint>
#include <expected>

namespace zv::programmes {

// The codes are those the programme engine acts on.
enum class ProgrammeAction : std::uint8_t { repeat = 0, skip = 1, resume = 2, deactivate = 3 };

// The `action` argument: the name as a string, or an object whose one key is
// the name and whose value is null. Any other name is an unknown variant that
// lists the four.
std::expected<ProgrammeAction, core::JsonError> read_programme_action(const core::Json& value);

}  // namespace zv::programmes
