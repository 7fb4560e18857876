#pragma once

// The opponent pit call-outs speak of cars in the scoring rows (the leader
// pitting, a car nearby pitting). Their view keeps the rows of those cars and
// the player's as published; before delivery the newest scoring must still
// show the same cars in the same places, a moment later on the same clock.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "live/publisher.hpp"
#include "readout/callout_view_records.hpp"
#include "readout/frame/runtime_gaps.hpp"
#include "readout/frame/runtime_timing.hpp"

namespace zv::readout {

// The scoring clock may have moved on by less than this since publication.
inline constexpr std::uint64_t kScoringRowsAdvanceMs = 200;
inline constexpr std::size_t kScoringRowsMax = 64;

struct ScoringRowsViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    std::vector<ScoringRow> rows;  // the cars spoken of, and the player's
    std::vector<double> progress;  // laps and lap fraction of each row then
    std::uint32_t player_car = 0;
    core::Sha256Digest player_key{};
    double session_time = 0.0;
    double track_length = 0.0;
};

// The view of the rows of `cars` (the player's is added) as the frame's
// scoring shows them; none unless the frame is a fresh iRacing frame of
// `status` whose scoring names one player and places every car asked for.
std::optional<ScoringRowsViewRecord> scoring_rows_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                         const ClassGapFrame& scoring, ViewDeadlines deadlines,
                                                         const std::vector<std::uint32_t>& cars);

bool scoring_rows_hold(const ScoringRowsViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame, const ClassGapFrame& scoring);

}  // namespace zv::readout
