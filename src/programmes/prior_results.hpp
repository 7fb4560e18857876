#pragma once

// What an activated preparation phase starts from: the items the driver has
// achieved here that the backend does not know yet, whether each achieved
// primary was always achieved perfectly, and the recent clean laps of the
// same simulator, car and track with the surface they were driven on.

#include "storage/sessions/clean_lap_reads.hpp"
#include "storage/connection.hpp"
#include "storage/programmes/program_results.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

struct DonePair {
    std::string phase_id;
    std::string item_id;
    friend auto operator<=>(const DonePair&, const DonePair&) = default;
};

// Whether a stored run (its plan JSON with the version-2 evidence carried in)
// still counts for the phase and item in the preparation's current definition.
using RunCountsForPhase =
    std::function<bool(std::string_view phase_id, std::string_view item_id, std::string_view plan_json)>;

// The local results not yet uploaded; sorted, without duplicates.
storage::Result<std::vector<DonePair>> read_done_pairs(storage::Connection& connection, std::string_view preparation_id,
                                                       std::string_view owner, std::string_view environment,
                                                       const RunCountsForPhase& counts);
// Every result, uploaded or not: true only when each counted run of the pair was perfect.
storage::Result<std::map<DonePair, bool>> read_perfect_flags(storage::Connection& connection,
                                                             std::string_view preparation_id, std::string_view owner,
                                                             std::string_view environment,
                                                             const RunCountsForPhase& counts);
// The flags of `phase_id`'s done primary items, by item id.
std::map<std::string, bool> perfect_map(const std::map<DonePair, bool>& flags, std::string_view phase_id,
                                        std::span<const std::string> done_primary_items);

struct CleanLap {
    std::string session_id;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::uint32_t> lap_time_ms;
    std::vector<std::uint32_t> sector_times_ms;  // empty unless complete
    std::optional<float> track_temp_c;
    std::optional<storage::TrackSurface> surface;  // none: undetermined
    friend bool operator==(const CleanLap&, const CleanLap&) = default;
};

// The sector times in sector order when the stored sectors are exactly 0, 1,
// 2, … with every time above zero; otherwise (and for no or unreadable text) none.
std::vector<std::uint32_t> complete_sector_times(const std::optional<std::string>& text);

storage::Result<std::vector<CleanLap>> read_clean_laps(storage::Connection& connection,
                                                       const storage::CleanLapFilter& filter);

}  // namespace zv::programmes
