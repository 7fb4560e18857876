#pragma once

// The calendar date on the driver's own clock: race dates are calendar dates
// the driver entered, so "today" for races is the local date, not the UTC one.

#include "core/clock.hpp"

#include <chrono>
#include <string>

namespace zv::sync {

// The date of `t` in the computer's zone: TZ when it names a known zone
// (empty: UTC), else the system's configured zone, else UTC.
std::chrono::year_month_day local_date(core::WallTime t);

// "%Y-%m-%d".
std::string date_text(std::chrono::year_month_day day);

}  // namespace zv::sync
