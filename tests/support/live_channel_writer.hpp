#pragma once

// Recordings with the channels of the live iRacing reader, for tests, seeds
// and benchmarks of the live source.

#include <string_view>
#include <vector>

#include "support/ibt_writer.hpp"

namespace zv::test {

// A writer holding every channel the live iRacing reader binds, each name
// once, in its type (per-car arrays of 64 elements), less those named in `without`.
IbtWriter live_channel_writer(const std::vector<std::string_view>& without = {});

}  // namespace zv::test
