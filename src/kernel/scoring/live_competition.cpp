/*
 * Drives the live competition record from the messages of the analysis channel. A message is first
 * ordered by epoch, then by source identity and serial, and its frame is paired with the previous
 * one kept in the state. A pair that passes the stamp, step and clock checks goes through the
 * fuel, pit passage, tyre, pit exit and line updates in that order. A failed check resets the
 * record and leaves the new frame as the start of the next pair. The caller holds the competition
 * mutex, since nothing here locks it.
 */
#include "kernel/scoring/live_competition.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "live/observation.hpp"

namespace zv::kernel {

namespace {

using live::LiveFrame;

// The record, its serial order and its frames start over; the stamp stays with the caller.
void replace_competition_record(LiveCompetitionState& state) {
    // Built from the old record before overwriting it, because the reset count is carried over.
    state.record = next_competition_record(state.record);
    state.largest_serial = 0;
    state.previous.reset();
    state.identity_reference.reset();
    state.latest.reset();
    state.latest_serial = 0;
    state.pit_passages.clear();
}

bool same_competition_source(const LiveFrame& a, const LiveFrame& b) {
    // Two frames without a source match; a frame with one never matches a frame without.
    if (!a.source || !b.source) return a.source == b.source;
    return a.source->simulator == b.source->simulator && a.source->adapter_kind == b.source->adapter_kind &&
           a.source->adapter_name == b.source->adapter_name;
}

bool same_competition_identity(const LiveFrame& a, const LiveFrame& b) {
    // Continuity and coherence count as identity, so a change in either starts a new record even
    // within the same session.
    return same_competition_source(a, b) && a.session_unique_id == b.session_unique_id &&
           a.session_num == b.session_num && a.source_session_key == b.source_session_key &&
           a.identity == b.identity && a.adapter == b.adapter && a.continuity_unknown == b.continuity_unknown &&
           a.coherence == b.coherence;
}

// Whether the two frames' observation stamps follow each other; an unknown
// native continuity is never taken as continuous.
enum class CompetitionAnchors : std::uint8_t { continuous, same, broken };

CompetitionAnchors competition_anchors(const LiveFrame& previous, const LiveFrame& current) {
    if (current.continuity_unknown) return CompetitionAnchors::broken;
    switch (live::classify_observation_step(&previous, current).kind) {
    case live::StepKind::next:
        return CompetitionAnchors::continuous;
    case live::StepKind::same:
        return CompetitionAnchors::same;
    default:
        return CompetitionAnchors::broken;
    }
}

void update_pit_passages(LiveCompetitionState& state, const CompetitionFrameFacts& e, const CompetitionFrameFacts& l,
                         bool continuous, std::uint64_t serial) {
    LiveCompetitionRecord& record = state.record;
    // An unknown pit state could hide an exit and a re-entry, so the visit in progress is given up
    // and yields no passage. Both session clocks must hold a value after this point, which
    // update_competition_frame has checked.
    if (e.pit_state_unknown || l.pit_state_unknown) {
        if (record.pit_entry) record.pit_entry->broken = true;
        record.limitations.add(CompetitionLimitation::TrackOrPitUnknown);
        return;
    }
    const double e_clock = *e.session_clock;
    const double l_clock = *l.session_clock;
    const bool pair_continuous = continuous && !l.coherence_unverified;
    // The entry happened somewhere between the two clocks, so both are kept as its bounds. A new
    // entry replaces whatever entry was held before.
    if (!e.in_pit_lane && l.in_pit_lane) {
        const bool clean = clean_continuous_pair(e, l);
        record.pit_entry = CompetitionPitEntry{serial, l.acquisition_stamp_us, e_clock, l_clock,
                                               clean,  continuous && clean,  pair_continuous, false};
        return;
    }
    if (!record.pit_entry || record.pit_entry->broken) return;
    CompetitionPitEntry& entry = *record.pit_entry;
    if (e.in_pit_lane && l.in_pit_lane) {
        // Once false, this stays false until the next entry; one bad pair marks the whole visit.
        entry.continuous = entry.continuous && pair_continuous;
        const bool covered =
            l_clock > e_clock && !l.track_state_unknown && l.on_track && !l.excluded && !l.off_world;
        entry.clean_coverage = entry.clean_coverage && covered;
        return;
    }
    if (e.in_pit_lane && !l.in_pit_lane) {
        PitPassageRecord passage;
        passage.entry_lower_s = entry.lower_s;
        passage.entry_upper_s = entry.upper_s;
        passage.exit_lower_s = e_clock;
        passage.exit_upper_s = l_clock;
        // Shortest stay is latest entry to earliest exit, longest is the reverse. Entry within
        // 100.0 to 100.1 and exit within 130.0 to 130.1 give 29.9 to 30.1 s.
        passage.duration_lower_s = std::max(e_clock - entry.upper_s, 0.0);
        passage.duration_upper_s = std::max(l_clock - entry.lower_s, 0.0);
        passage.serial = serial;
        passage.coverage_verified = entry.continuous && pair_continuous;
        state.pit_passages.push(passage);
        // Marked as used instead of removed, because advance_competition_pair still reads its
        // serial and flags for this same pair.
        entry.broken = true;
    }
}

void advance_competition_pair(LiveCompetitionState& state, const live::LiveObservation& message,
                              const CompetitionFrameFacts& e, const CompetitionFrameFacts& l, bool continuous) {
    LiveCompetitionRecord& record = state.record;
    update_competition_fuel(record, e, l, continuous);
    // Must run before the entry flag is read below, so that the pair that enters the pit lane
    // already carries its own entry.
    update_pit_passages(state, e, l, continuous, message.serial);

    const LiveFrame& earlier = *state.previous;
    const LiveFrame& later = *message.frame;
    if (continuous && !l.coherence_unverified) {
        const auto& entry = record.pit_entry;
        const bool entry_flag = entry && entry->clean && entry->continuous && entry->clean_coverage;
        const std::uint64_t entry_serial = entry ? entry->serial : 0;
        update_tyre_change_tracker(record.tyres, e, l, entry_serial, entry_flag);
        update_pit_exit_machine(record.pit_exit, earlier, later,
                                PitExitStep{message.context.generation, message.context.context_revision,
                                            message.serial, entry_flag, entry_serial});
    } else {
        // Tread readings and exit progress cannot be carried over a break, so both start over.
        record.tyres = TyreChangeTracker{};
        reset_pit_exit_machine(record.pit_exit);
    }
    update_competition_line(record, e, l, message.serial);
}

void update_competition_frame(LiveCompetitionState& state, const live::LiveObservation& message) {
    const LiveFrame& frame = *message.frame;
    // Comes before the serial test because the replacement sets largest_serial to 0; otherwise a
    // new source with lower serials would be refused.
    if (state.identity_reference && !same_competition_identity(*state.identity_reference, frame)) {
        replace_competition_record(state);
    }
    if (message.serial < state.largest_serial) return;
    state.largest_serial = message.serial;
    // Set before the checks below, so readers see the newest accepted frame even when it forms no
    // pair.
    state.latest = message.frame;
    state.latest_serial = message.serial;

    LiveCompetitionRecord& record = state.record;
    if (message.dropped > 0) {
        competition_internal_reset(record, CompetitionLimitation::TransportGap);
        state.previous.reset();
    }
    // Such a frame leaves the previous one in place, and the next observable frame is paired
    // across it.
    if (!frame.step_observable) return;

    const CompetitionFrameFacts l = competition_facts_of(frame);
    std::optional<CompetitionFrameFacts> e;
    if (state.previous) e = competition_facts_of(*state.previous);
    if (e && e->acquisition_stamp_us > l.acquisition_stamp_us) {
        competition_internal_reset(record, CompetitionLimitation::ClockConflict);
        state.previous.reset();
        e.reset();
    }
    note_competition_continuity_flags(record, l);

    if (e) {
        const CompetitionAnchors anchors = competition_anchors(*state.previous, frame);
        // A repeated frame returns before the anchor count and the previous frame are touched, so
        // it is not counted twice.
        if (anchors == CompetitionAnchors::same) return;
        // With unknown continuity the record is kept: the pair still reaches the fuel and line
        // updates, but as not continuous.
        if (anchors == CompetitionAnchors::broken && !frame.continuity_unknown) {
            competition_internal_reset(record, CompetitionLimitation::NativeGap);
            state.previous.reset();
            e.reset();
        }
        if (e) {
            // The validity tests come first because they also guarantee that both clocks hold a
            // value. Equal clocks are accepted.
            const bool clocks_hold = competition_clock_valid(*e) && competition_clock_valid(l) &&
                                     *l.session_clock >= *e->session_clock;
            if (!clocks_hold) {
                competition_internal_reset(record, CompetitionLimitation::ClockConflict);
                state.previous.reset();
                e.reset();
            } else {
                advance_competition_pair(state, message, *e, l, anchors == CompetitionAnchors::continuous);
            }
        }
    }

    // Counts after the pair's update, so an anchor present once that is done includes this frame.
    // The count stops at its maximum instead of wrapping to 0.
    if (record.anchor_present && record.frames_since_anchor != std::numeric_limits<std::uint64_t>::max()) {
        ++record.frames_since_anchor;
    }
    state.previous = message.frame;
    state.identity_reference = message.frame;
}

}  // namespace

void update_live_competition(LiveCompetitionState& state, const KernelInput& message) {
    const auto* observation = std::get_if<live::LiveObservation>(&message);
    const ObservationEpoch epoch =
        observation ? epoch_of(observation->context) : epoch_of(std::get<live::SinkContext>(message));
    // Without a stored epoch the first message counts as newer and starts a record.
    const EpochOrder order = state.epoch ? order_epoch(*state.epoch, epoch) : EpochOrder::newer;
    if (order == EpochOrder::stale) return;
    // A message of the current epoch also restarts the record when it carries only a context or
    // starts a run.
    const bool restart = order == EpochOrder::newer || !observation || observation->starts_run;
    if (restart) {
        replace_competition_record(state);
        state.epoch = epoch;
    }
    if (!observation || !observation->frame) return;
    update_competition_frame(state, *observation);
}

// Returns copies, so the caller can use them after releasing the competition mutex.
std::vector<PitPassageRecord> pit_passages_of(const LiveCompetitionState& state) {
    std::vector<PitPassageRecord> passages;
    passages.reserve(state.pit_passages.size());
    state.pit_passages.for_each([&](const PitPassageRecord& passage) { passages.push_back(passage); });
    return passages;
}

}  // namespace zv::kernel
