/*
 * Maintains the run of player scoring observations that later reads turn into points along the
 * lap. Each update validates the frame, finds the player's row, compares the context and the last
 * observation, and only then appends. A sample can end in three ways: appended, ignored as a
 * repeat, or answered by emptying the window. Clearing also forgets the context and raises the
 * revision, which tells one run of observations from the next.
 */
#include "kernel/scoring/scoring_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "live/counters.hpp"

namespace zv::kernel {

namespace {

using live::ChannelCheck;
using live::LiveFrame;
using live::PerCarEntry;

// The player's row of a scoring block that passes the checks, or null.
const PerCarEntry* checked_player_row(const LiveFrame& frame, const live::ScoringBlock& block) {
    // Both sides must agree on the session number, and a frame without one is refused even if the
    // block has none either.
    if (!frame.session_num || block.session_key.session_num != frame.session_num) return nullptr;
    if (block.cars.empty() || block.cars.size() > kScoringRowLimit) return nullptr;
    const std::int32_t player = frame.scoring_slot.primary;
    const auto marked = std::ranges::count_if(block.cars, [](const PerCarEntry& row) { return row.is_player; });
    // The player flag and the car index must each match exactly one row. Duplicates on either side
    // make the row ambiguous, and the result is null rather than a pick between them.
    const auto indexed = std::ranges::count_if(
        block.cars, [player](const PerCarEntry& row) { return static_cast<std::int32_t>(row.car_index) == player; });
    if (marked != 1 || indexed != 1) return nullptr;
    const auto row = std::ranges::find_if(block.cars, [](const PerCarEntry& r) { return r.is_player; });
    // The marked row must be the one the player's car index names.
    if (static_cast<std::int32_t>(row->car_index) != player) return nullptr;
    // Points into the block's own car list, so it is valid only as long as the frame is held.
    return &*row;
}

ScoringContext scoring_context_of(const LiveFrame& frame, const live::SinkContext& sink) {
    // The update compares this context as a whole, so a change in any one field, such as the
    // player's car index or the coherence, starts a new window.
    return ScoringContext{
        .epoch = ObservationEpoch{sink.generation, sink.context_revision, simulator_byte(sink.selected_source)},
        .session_key = live::SessionKey{frame.session_unique_id, frame.session_num},
        .identity = frame.identity,
        .adapter = frame.adapter,
        .continuity_unknown = frame.continuity_unknown,
        .coherence = frame.coherence,
        .source_instance = frame.context_id,
        .car_index = frame.scoring_slot.primary,
    };
}

// The row's distance against the list's track length.
void place_on_lap(ScoringObservation& observation, ChannelCheck distance, ChannelCheck track_length) {
    // An unusable reading becomes NaN, so one finiteness test covers both unread and non-finite
    // values. With a length of 4,800, a distance of 1,200 resolves to 0.25, and 4,801 or -1 is
    // outside_length. A length of 0 is also outside_length, which keeps the division from running
    // on it.
    const double length = track_length.is_usable() ? static_cast<double>(track_length.f32()) : NAN;
    const double metres = distance.is_usable() ? static_cast<double>(distance.f32()) : NAN;
    if (!std::isfinite(metres)) {
        observation.basis = ScoringPositionBasis::unresolved;
        observation.status = ScoringPositionStatus::non_finite;
    } else if (std::isfinite(length) && length > 0.0 && metres >= 0.0 && metres <= length) {
        observation.basis = ScoringPositionBasis::lap_fraction;
        observation.status = ScoringPositionStatus::resolved;
        observation.fraction = metres / length;
    } else {
        observation.basis = ScoringPositionBasis::unresolved;
        observation.status =
            std::isfinite(length) ? ScoringPositionStatus::outside_length : ScoringPositionStatus::non_finite;
    }
}

// Laps may stay or grow by one between two observations; an unusable count on
// either side is not compared.
bool laps_follow(const ChannelCheck& now, const live::LiveChannelValue& before) {
    // After 5 laps, counts of 5 and 6 follow, while 4 and 7 do not.
    if (!now.is_usable() || before.status == live::ChannelStatus::absent) return true;
    const double laps = static_cast<double>(now.i32());
    return laps >= before.value && laps <= before.value + 1.0;
}

}  // namespace

void KernelScoringWindow::clear() {
    // The revision grows even when the buffer was already empty, so it counts clears and not
    // losses of data.
    observations.clear();
    context.reset();
    pushed_out = 0;
    live::bump(revision);
}

void KernelScoringWindow::append(ScoringObservation observation) {
    // The first 4,096 appends after a clear push nothing out; the next one makes the count 1.
    if (observations.push(std::move(observation))) live::bump(pushed_out);
}

void update_scoring_window(KernelScoringWindow& window, const live::LiveObservation& input,
                           std::uint64_t publication_serial, bool previous_frame) {
    const LiveFrame* frame = input.frame.get();
    if (frame == nullptr || !frame->scoring_block) {
        window.clear();
        return;
    }
    const live::ScoringBlock& block = *frame->scoring_block;
    // These are tested before the row lookup, and all must hold. Since previous_frame is among
    // them, a frame with no predecessor in its epoch clears the window instead of starting it.
    const bool preconditions = frame->scoring_stamp_us && block.session_time &&
                               frame->simulator() == input.context.selected_source &&
                               frame->scoring_slot.primary >= 0 && previous_frame &&
                               frame->coherence != live::GuardState::unknown && publication_serial != 0;
    const PerCarEntry* row = preconditions ? checked_player_row(*frame, block) : nullptr;
    const double session_time = block.session_time.value_or(NAN);
    // NaN stands in for a missing session time, so this test also protects the ordering
    // comparisons below, which would all be false for NaN.
    if (row == nullptr || !std::isfinite(session_time) || session_time < 0.0) {
        window.clear();
        return;
    }

    const ScoringContext context = scoring_context_of(*frame, input.context);
    if (window.context && *window.context != context) window.clear();

    const std::uint64_t stamp = *frame->scoring_stamp_us;
    if (const ScoringObservation* last = window.observations.last()) {
        // Time running backwards on either clock empties the window and drops this sample too;
        // recording resumes with the next one that passes.
        if (stamp < last->observed_at_us || session_time < last->session_time_s) {
            window.clear();
            return;
        }
        // The same scoring sample again: nothing new to record.
        if (stamp == last->observed_at_us || session_time == last->session_time_s) return;
        // Unlike the backwards case there is no return here: on a jump from 5 to 7 laps the old
        // run is dropped and this sample becomes the first of the new one.
        if (!laps_follow(row->lap_completed, last->completed_laps)) {
            window.clear();
        }
    }

    ScoringObservation observation;
    observation.car_index = row->car_index;
    place_on_lap(observation, row->lap_distance_m, block.track_length_m);
    observation.completed_laps = live::channel_of(row->lap_completed, static_cast<double>(row->lap_completed.i32()),
                                                  false);
    // A usable but negative count is replaced by an invalid channel, because the reply writes laps
    // as an unsigned number.
    if (row->lap_completed.is_usable() && row->lap_completed.i32() < 0) {
        observation.completed_laps = live::channel_of(ChannelCheck::invalid(live::ChannelIssue::out_of_range), 0.0,
                                                      false);
    }
    observation.lap_distance_m = live::f32_channel(row->lap_distance_m, false);
    observation.track_length_m = live::f32_channel(block.track_length_m, false);
    observation.observed_at_us = stamp;
    // The window build compares this serial with the status revision, and refuses observations
    // that are ahead of it.
    observation.producer_revision = input.serial;
    observation.session_time_s = session_time;
    // Set on every append, because a clear earlier in this call has reset it.
    window.context = context;
    window.append(std::move(observation));
}

}  // namespace zv::kernel
