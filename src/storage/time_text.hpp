#pragma once

// The time texts the local database writes: UTC in RFC 3339 form with the
// offset spelled "+00:00" and as many fraction digits as the instant needs
// (none, 3, 6 or 9), so that equal instants always give equal texts.

#include "core/clock.hpp"

#include <string>

namespace zv::storage {

std::string rfc3339_text(core::WallTime t);

// The wall clock of the process, for operations that stamp rows themselves.
const core::Clock& system_clock();

inline std::string now_text(const core::Clock& clock = system_clock()) { return rfc3339_text(clock.wall_now()); }

}  // namespace zv::storage
