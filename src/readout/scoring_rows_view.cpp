/*
 * Captures the scoring rows of chosen cars for a call-out and tells whether later scoring still
 * agrees with them. scoring_rows_record builds the record and puts it through scoring_rows_hold
 * against the same scoring, so a record that fails at once is not returned; the same test then
 * serves for newer frames. Both use the same gates for the frame, the clock and the single player.
 * A failed gate gives no record or false, without a reason.
 */
#include "readout/scoring_rows_view.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "live/adapters.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::readout {

namespace {

// A fresh, coherent iRacing frame of the status on its reviewed adapter, with
// every part of the live status fresh.
bool scoring_view_frame(const ViewFrameKey& key, const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    // The key is computed afresh from the status and frame and must equal the one given.
    // status.freshness is dereferenced only after view_frame_gate has accepted the frame, so keep
    // that order.
    const auto now = view_frame_key(status, frame);
    return now && *now == key && key.sim == live::SimulatorKind::iracing &&
           live::is_reviewed_adapter(key.adapter, key.sim) && view_frame_gate(status, frame) &&
           lease_current(status.freshness->scoring) && lease_current(status.freshness->metadata);
}

// At most 64 rows, no car twice, exactly one player.
const ScoringRow* scoring_view_player(const ScoringSnapshot& snapshot) {
    if (snapshot.rows.size() > kScoringRowsMax) return nullptr;
    std::set<std::uint32_t> cars;
    const ScoringRow* player = nullptr;
    for (const ScoringRow& row : snapshot.rows) {
        if (!cars.insert(row.car_index).second) return nullptr;
        if (!row.is_player) continue;
        if (player) return nullptr;
        player = &row;
    }
    // Null when no row is the player's. Otherwise it points into snapshot.rows and lasts no longer
    // than they do.
    return player;
}

// A positive track length is needed because lap progress divides by it; a NaN length fails the
// comparison too.
bool scoring_view_clock(const ScoringSnapshot& snapshot) {
    return (snapshot.clock_kind == kClockNative || snapshot.clock_kind == kClockDerived) &&
           std::isfinite(snapshot.session_time) && !snapshot.track_length_missing && snapshot.track_length_m > 0.0;
}

}  // namespace

std::optional<ScoringRowsViewRecord> scoring_rows_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                         const ClassGapFrame& scoring, ViewDeadlines deadlines,
                                                         const std::vector<std::uint32_t>& cars) {
    const auto key = view_frame_key(status, frame);
    const ScoringSnapshot& snapshot = scoring.snapshot;
    if (!key || !scoring_view_frame(*key, status, frame) || !scoring_view_clock(snapshot)) return std::nullopt;
    const ScoringRow* player = scoring_view_player(snapshot);
    if (!player) return std::nullopt;
    const auto player_key = opponent_slot_key(scoring.roster, player->car_index);
    if (!player_key) return std::nullopt;

    ScoringRowsViewRecord record;
    record.deadlines = deadlines;
    record.key = *key;
    record.player_car = player->car_index;
    record.player_key = *player_key;
    record.session_time = snapshot.session_time;
    record.track_length = snapshot.track_length_m;
    std::vector<std::uint32_t> wanted = cars;
    if (std::find(wanted.begin(), wanted.end(), player->car_index) == wanted.end()) wanted.push_back(player->car_index);
    for (const std::uint32_t car : wanted) {
        const ScoringRow* row = row_of_car(snapshot.rows, car);
        // One car without a row, or with an unknown lap count, refuses the whole view instead of
        // being left out.
        if (!row || row->laps_tag != kLapsKnown) return std::nullopt;
        // Laps as a fraction: 12 completed laps and 2500 m on a 5000 m track give 12.5.
        const double progress = row->completed_laps + row->lap_distance_m / snapshot.track_length_m;
        if (!plausible_progress(*row, progress, snapshot.track_length_m, 0.0)) return std::nullopt;
        record.rows.push_back(*row);
        record.progress.push_back(progress);
    }
    if (!scoring_rows_hold(record, status, frame, scoring)) return std::nullopt;
    return record;
}

bool scoring_rows_hold(const ScoringRowsViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame, const ClassGapFrame& scoring) {
    // rows and progress are parallel lists read with one index below, so their sizes must match.
    if (record.rows.empty() || record.rows.size() > kScoringRowsMax || record.rows.size() != record.progress.size() ||
        !scoring_view_frame(record.key, status, frame)) {
        return false;
    }
    const ScoringSnapshot& snapshot = scoring.snapshot;
    if (!scoring_view_clock(snapshot) || snapshot.track_length_m != record.track_length) return false;
    // The clock may stand still but not run back. Rounding up makes the limit strict: 150 ms
    // passes, while 199.5 ms becomes 200 and fails.
    const double dt = snapshot.session_time - record.session_time;
    if (!std::isfinite(dt) || dt < 0.0 || std::ceil(dt * 1000.0) >= static_cast<double>(kScoringRowsAdvanceMs)) {
        return false;
    }
    // The player must keep both car index and roster key; a car that no longer has a key compares
    // unequal and fails as well.
    const ScoringRow* player = scoring_view_player(snapshot);
    if (!player || player->car_index != record.player_car ||
        opponent_slot_key(scoring.roster, player->car_index) != record.player_key ||
        !passes_derived_distance_check(scoring.fraction_frame, *player, snapshot.track_length_m)) {
        return false;
    }
    // Every car is still where it was, moved on no further than a car can,
    // and still in or out of the pit lane as it was.
    for (std::size_t i = 0; i < record.rows.size(); ++i) {
        const ScoringRow& then = record.rows[i];
        const ScoringRow* now = row_of_car(snapshot.rows, then.car_index);
        if (!now || now->on_pit_road != then.on_pit_road || now->pit_area != then.pit_area ||
            !plausible_progress(*now, record.progress[i], snapshot.track_length_m, dt)) {
            return false;
        }
    }
    return true;
}

}  // namespace zv::readout
