/*
 * Decides which laps of a file are kept, or why none can be. check_lap_limits tests the number of
 * records, splits the laps with partition_valid_laps, then tests how many are left;
 * explain_no_valid_laps is asked only when none are. Laps are passed on as indexes into the
 * caller's span, so its order must not change while they are in use.
 */
#include "files/lap_limits.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"

namespace zv::files {

LapPartition partition_valid_laps(std::span<const RecordedLap> laps) {
    LapPartition partition;
    for (std::size_t i = 0; i < laps.size(); ++i) {
        const RecordedLap& lap = laps[i];
        const bool kept = lap.valid && !lap.started_on_pit_road && !lap.ended_on_pit_road;
        (kept ? partition.valid : partition.rejected).push_back(i);
    }
    return partition;
}

telemetry::TelemetryParseError explain_no_valid_laps(std::span<const RecordedLap> laps, std::uint32_t min_lap_ms) {
    if (laps.empty()) return telemetry::NoValidLaps{};
    const auto on_track = [](const RecordedLap& lap) { return !lap.started_on_pit_road && !lap.ended_on_pit_road; };
    if (std::none_of(laps.begin(), laps.end(), on_track)) return telemetry::AllPitLaps{};
    // One lap off the pit road that covers at least 95 of the 100 bins and is not above the
    // minimum is enough; the valid flag plays no part. With a minimum of 30000 ms, a lap of
    // exactly 30000 counts as too short.
    const bool too_short = std::any_of(laps.begin(), laps.end(), [&](const RecordedLap& lap) {
        return on_track(lap) && lap.coverage >= 0.95F && lap.lap_time_ms <= min_lap_ms;
    });
    if (too_short) return telemetry::LapsTooShort{min_lap_ms};
    return telemetry::NoValidLaps{};
}

std::expected<std::vector<std::size_t>, telemetry::TelemetryParseError> check_lap_limits(std::span<const RecordedLap> laps,
                                                                                         std::uint32_t min_lap_ms) {
    using Judged = std::expected<std::vector<std::size_t>, telemetry::TelemetryParseError>;
    // Comes first so that no index lists are built for an oversized file.
    if (laps.size() > kMaxLapRecords) {
        return Judged(std::unexpect, telemetry::MemoryCeilingExceeded{laps.size(), kMaxLapRecords});
    }
    LapPartition partition = partition_valid_laps(laps);
    if (!partition.rejected.empty()) {
        std::size_t out_laps = 0;
        std::size_t in_laps = 0;
        std::size_t invalid = 0;
        // A lap can count under several reasons, so the three numbers may add up to more than the
        // laps rejected.
        for (const std::size_t i : partition.rejected) {
            out_laps += laps[i].started_on_pit_road ? 1 : 0;
            in_laps += laps[i].ended_on_pit_road ? 1 : 0;
            invalid += laps[i].valid ? 0 : 1;
        }
        static const auto log = core::log::target("ibt::parser");
        core::log::event(log, core::log::Level::debug,
                         fmt::format("Filtered {}/{} laps: {} out-laps, {} in-laps, {} invalid",
                                     partition.rejected.size(), laps.size(), out_laps, in_laps, invalid));
    }
    const std::size_t valid = partition.valid.size();
    if (valid == 0) return Judged(std::unexpect, explain_no_valid_laps(laps, min_lap_ms));
    // 100 valid laps pass; 101 refuse the whole file instead of cutting the list.
    if (valid > kMaxValidLaps) return Judged(std::unexpect, telemetry::TooManyLaps{valid, kMaxValidLaps});
    return std::move(partition.valid);
}

float lap_distance_coverage(std::span<const telemetry::LapSample> samples) {
    if (samples.empty()) return 0.0F;
    std::array<bool, 100> hit{};
    for (const telemetry::LapSample& s : samples) {
        // NaN is caught first because clamp would let it through and it has no valid index. The
        // upper bound keeps the index at 99 or below, as 1.0 would give 100, one past the array.
        // For example, 0.256 falls in bin 25.
        const float fraction = std::isnan(s.lap_dist_pct) ? 0.0F : std::clamp(s.lap_dist_pct, 0.0F, 0.9999F);
        hit[static_cast<std::size_t>(fraction * 100.0F)] = true;
    }
    return static_cast<float>(std::count(hit.begin(), hit.end(), true)) / 100.0F;
}

}  // namespace zv::files
