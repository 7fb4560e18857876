#pragma once

// Telemetry file rows left "processing" by a run that ended while reading
// them (a crash, a kill, a power loss). Without this no watcher would pick
// them up again; a file that has now stopped two runs is set aside instead,
// so that one file cannot bring the program down on every start.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <string_view>

namespace zv::storage {

// Stored with a set-aside row; shown in the file list.
inline constexpr std::string_view kInterruptedTwiceMessage =
    "Vodeviv stopped twice while reading this file, so it is not read again automatically. "
    "Retry it from the Queue, or archive it.";

// In one transaction of its own, ibt_files then lmu_files: every "processing"
// row counts one more interruption and goes back to "discovered", or to
// "parse_error" with the message above from its second interruption on. Any
// failure rolls everything back. The number of rows that left "processing".
Result<std::uint64_t> recover_interrupted_files(Connection& connection, const core::Clock& clock = system_clock());

}  // namespace zv::storage
