#pragma once

// Live sector times: the simulator's split points become sector start
// fractions, the timer notes when the lap in progress passes each of them
// (interpolated between frames), and at the line it answers one time per
// sector, each valid only when both of its ends were passed in time.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zv::kernel {

struct SectorTime {
    bool valid = false;
    std::uint32_t ms = 0;

    friend bool operator==(const SectorTime&, const SectorTime&) = default;
};

inline constexpr std::size_t kMaxSectorBoundaries = 65;

// The sector boundaries of the simulator's split points (0 first), accepted
// only with 2 to `max_boundaries` finite, strictly increasing values in [0, 1).
std::optional<std::vector<double>> sector_boundaries(std::span<const double> split_points, std::size_t max_boundaries);

struct SectorTimer {
    // The last accepted sample: (lap fraction, session time).
    std::optional<std::pair<double, double>> previous;
    // Where each sector starts; the first is 0. Empty: no sector timing.
    std::vector<double> boundaries;
    // When each boundary was passed in this lap.
    std::vector<std::optional<double>> crossings;
    // The sector timing of this lap is void.
    bool broken = false;
};

// The sector start fractions of the simulator's split points (0 first, at
// most 65), none when there are none or they do not strictly increase in 0..1.
std::optional<std::vector<double>> sector_start_fractions(const std::optional<std::vector<double>>& split_points);

// The timer's sector starts from the simulator's split points (none: no sector
// timing); a change voids the lap in progress. Answers whether they changed.
bool set_sector_boundaries(SectorTimer& timer, const std::optional<std::vector<double>>& boundaries);

// The lap in progress produces no sector times, and the next sample starts afresh.
void void_sector_timing(SectorTimer& timer);

// A lap starts: at the line (its start passed at `line_time`), or where the
// recorder finds itself (nothing passed).
void restart_sector_timer(SectorTimer& timer, std::optional<double> line_time);

// One frame's sample of the lap in progress.
void advance_sector_timer(SectorTimer& timer, double fraction, double session_time, bool in_pit, bool stale);

// The sector times of the lap ending at `line_time`; none without sector timing.
std::optional<std::vector<SectorTime>> sector_times_at_line(SectorTimer& timer, double line_time);

// Every sector time present and valid: the times in milliseconds.
std::optional<std::vector<std::uint32_t>> valid_sector_ms(const std::optional<std::vector<SectorTime>>& times);

}  // namespace zv::kernel
