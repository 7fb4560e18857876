#pragma once

// The live reference lap: which closed laps become reference candidates and
// how the reference is chosen among them by its kind (session best, stint
// best, or an external historical-best or objective reference). Runs inside
// the live lap machine on the kernel thread, under the kernel lock.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_reference_grid.hpp"

namespace zv::kernel {

inline constexpr std::size_t kMaxReferenceCandidates = 32;
inline constexpr std::uint64_t kExternalReferenceSequence = std::numeric_limits<std::uint64_t>::max();

enum class ReferenceKind : std::uint8_t { session_best = 0, stint_best = 1, historical_best = 2, objective = 3 };
enum class ReferenceQuality : std::uint8_t { strict = 0, relaxed = 1, none = 2 };

std::string_view reference_kind_name(ReferenceKind kind);

struct ReferenceCandidate {
    SharedReferenceGrid grid;
    std::uint64_t sequence = 0;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::uint32_t> lap_time_ms;
    bool valid = true;
    bool flagged = false;  // off track, caution, impacts or incidents
    bool sim_clean = true;
    std::uint32_t stint_number = 0;
};

struct ReferenceSelection {
    ReferenceSelection() { candidates.reserve(kMaxReferenceCandidates + 1); }

    bool metric = false;
    double track_length = 0.0;
    std::vector<ReferenceCandidate> candidates;  // oldest first
    SharedReferenceGrid external;
    ReferenceKind external_kind = ReferenceKind::historical_best;
    ReferenceQuality external_quality = ReferenceQuality::none;
    SharedReferenceGrid selected;
    std::uint64_t selected_sequence = 0;
    ReferenceQuality quality = ReferenceQuality::none;
    std::uint64_t candidate_counter = 0;
    std::uint64_t revision = 0;
    std::uint32_t stint_number = 0;
    bool changed = false;  // set at every change; readers clear it
    ReferenceKind kind = ReferenceKind::session_best;
};

// The lap time the lap machine reads from a record: the time measured at the
// line for the lap closed there, the simulator's official time for a
// published closed lap.
std::optional<std::uint32_t> machine_lap_time(const ClosedLapRecord& lap, bool at_line);
// Whether the simulator left the lap unflagged.
bool lap_sim_clean(const ClosedLapRecord& lap);

// A published closed lap offered as a candidate; silently not offered when it
// fails the conditions or gives no grid.
void offer_reference_candidate(ReferenceSelection& selection, const ClosedLapRecord& lap);
// Chooses the reference; true when the selection changed.
bool reselect_reference(ReferenceSelection& selection);
// Drops every candidate and the selection (a stint reset), then reselects.
void clear_reference_selection(ReferenceSelection& selection);

}  // namespace zv::kernel
