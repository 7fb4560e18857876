#pragma once

// A clock reading the standard library does not offer.

#include <chrono>

namespace zv::os {

// The steady clock at its coarse resolution: never ahead of
// std::chrono::steady_clock::now() and at most a few milliseconds behind it,
// for about a quarter of the cost of a full reading.
std::chrono::steady_clock::time_point coarse_steady_now();

}  // namespace zv::os
