#pragma once

// The car setup a Le Mans Ultimate file carries as JSON under the metadata
// key "CarSetup", captured as the session's setup snapshot. The text comes
// from a file the program does not control, so every dimension is bounded:
// its size (checked by the engine before the text is loaded), nesting depth,
// string and path lengths, and the number of parameters. These setups are not
// validated against any car contract: a capture is always "partial" and says
// so in two standing issues. A capture that fails never fails the file; it is
// an unavailable snapshot with one issue naming why.

#include <cstddef>
#include <optional>
#include <string_view>

#include "lmu/internal/engine.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::lmu {

inline constexpr std::size_t kMaxCarSetupBytes = 262'144;
inline constexpr std::size_t kMaxCarSetupDepth = 16;        // levels below the root
inline constexpr std::size_t kMaxCarSetupStringBytes = 512;  // string values, keys and paths
inline constexpr std::size_t kMaxCarSetupParameters = 4'096;
inline constexpr std::string_view kLmuSetupAdapterId = "lmu-unvalidated-v1";

// The snapshot of a "CarSetup" value (none when the file has none). Captured:
// the text as stored, the paths of its leaves sorted by bytes and split into
// base parameters and in-car runtime controls (brake bias, engine map, ...).
files::SetupSnapshot lmu_car_setup_snapshot(std::optional<std::string_view> value, std::string_view car_name,
                                          const std::optional<std::string>& car_class);

// Reads "CarSetup" from the file's metadata, its size first so that an
// oversized text is never loaded, and captures it.
files::SetupSnapshot capture_lmu_car_setup(engine::Connection& connection, std::string_view car_name,
                                         const std::optional<std::string>& car_class);

}  // namespace zv::lmu
