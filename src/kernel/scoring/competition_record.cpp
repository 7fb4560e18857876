/*
 * Advances a live competition record from one pair of frames at a time, the earlier and the later,
 * tracking fuel per lap and tyre changes in the pits. update_competition_fuel decides whether the
 * pair can be compared and arms the record; update_competition_line relies on that state, so it
 * has to run afterwards for the same pair. An anchor holds the interpolated fuel at the last line
 * crossing, and a lap's consumption is the anchor less the fuel at the next crossing. Reasons for
 * a missing figure are collected as limitations.
 */
#include "kernel/scoring/competition_record.hpp"

#include <cmath>
#include <limits>

namespace zv::kernel {

namespace {

constexpr std::uint8_t kCompetitionGateTimed = 4;
constexpr std::uint8_t kCompetitionGateOnTrack = 5;
constexpr std::uint8_t kCompetitionGateCaution = 6;

void competition_saturating_inc(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

bool competition_gate_status_open(std::uint8_t status) {
    return status == kCompetitionGateTimed || status == kCompetitionGateOnTrack;
}

// Clears both refuel tracking bytes; a refuel state that was set counts as a reset.
void competition_clear_refuel(LiveCompetitionRecord& record) {
    // A second call finds the state at 0 and counts nothing, so update_competition_fuel may clear
    // twice for one pair.
    if (record.refuel_state != 0) competition_saturating_inc(record.reset_count);
    record.refuel_armed = false;
    record.refuel_state = 0;
}

void competition_line_failure(LiveCompetitionRecord& record) {
    drop_competition_anchor(record);
    record.limitations.add(CompetitionLimitation::CrossingUnseen);
}

void competition_fuel_at_line(LiveCompetitionRecord& record, const CompetitionFrameFacts& e,
                         const CompetitionFrameFacts& l, double fuel_e, double fuel_l, std::uint64_t serial) {
    if (!e.lap_counter.is_usable() || !l.lap_counter.is_usable() || !e.lap_fraction.is_usable() ||
        !l.lap_fraction.is_usable()) {
        competition_line_failure(record);
        return;
    }
    const std::int64_t counter_e = e.lap_counter.i32();
    const std::int64_t counter_l = l.lap_counter.i32();
    const double x_e = e.lap_fraction.f32();
    const double x_l = l.lap_fraction.f32();
    if (counter_e == counter_l) {
        // Within one lap the fraction may only stay or grow; written as a negation, the test also
        // fails for NaN.
        if (!(x_l >= x_e)) competition_line_failure(record);
        return;
    }
    // A crossing is accepted only from the second half of one lap into the first half of the next,
    // so 0.9 to 0.1 with counters 6 and 7 passes while a skipped lap fails. The last term keeps
    // the divisor below above zero, as it would be 0 for 1.0 to 0.0. The counters were widened to
    // 64 bits, so the + 1 cannot overflow.
    const bool bridged = std::isfinite(x_e) && x_e >= 0.5 && x_e <= 1.0 && std::isfinite(x_l) && x_l >= 0.0 &&
                         x_l <= 0.5 && x_e > x_l && counter_l == counter_e + 1 && (1.0 - x_e) + x_l > 0.0;
    if (!bridged) {
        competition_line_failure(record);
        return;
    }
    // Linear interpolation to the line: fuel 20.0 at 0.9 and 19.8 at 0.1 puts the line halfway, at
    // 19.9. With an anchor of 22.4 the lap used 2.5 litres.
    const double line_fuel = fuel_e + (fuel_l - fuel_e) * (1.0 - x_e) / (x_l + 1.0 - x_e);
    if (record.anchor_present) {
        const double consumed = record.anchor_fuel_l - line_fuel;
        // A negative or non-finite figure stores no lap, yet the anchor still moves to this
        // crossing below.
        if (std::isfinite(consumed) && consumed >= 0.0) {
            CompetitionFuelLap lap;
            lap.status = kCompetitionFuelLapStored;
            lap.consumed_l = consumed;
            lap.frames = record.frames_since_anchor;
            competition_saturating_inc(lap.frames);
            lap.start_fuel_l = record.anchor_fuel_l;
            lap.end_fuel_l = line_fuel;
            lap.serial = serial;
            lap.lap = static_cast<std::uint32_t>(counter_e);
            record.fuel_laps.push(lap);
        }
    }
    record.anchor_present = true;
    record.anchor_fuel_l = line_fuel;
    record.frames_since_anchor = 1;
}

// The first match wins: the later frame's known pit or off-track state, then its caution; the
// earlier frame's status is looked at only when the later one's is open. update_competition_line
// calls it for pairs of which at least one frame failed the gate.
CompetitionLimitation competition_unavailable_code(const CompetitionFrameFacts& e, const CompetitionFrameFacts& l) {
    if ((!l.pit_state_unknown && l.in_pit_lane) || (!l.track_state_unknown && !l.on_track)) {
        return CompetitionLimitation::PitOrOffTrack;
    }
    if (l.gate_status == kCompetitionGateCaution) return CompetitionLimitation::FullCourseCaution;
    if (competition_gate_status_open(l.gate_status)) {
        if (e.gate_status == kCompetitionGateCaution) return CompetitionLimitation::FullCourseCaution;
        if (competition_gate_status_open(e.gate_status)) return CompetitionLimitation::TrackOrPitUnknown;
    }
    return CompetitionLimitation::FuelFlagsUnknown;
}

std::optional<float> competition_valid_tread(const std::optional<float>& reading) {
    if (!reading || !std::isfinite(*reading) || *reading < 0.0F || *reading > 1.0F) return std::nullopt;
    return reading;
}

}  // namespace

std::string_view competition_limitation_text(CompetitionLimitation code) {
    // The enumerator's value is the index, so the texts must keep the enum's order; a value past
    // the table gives an empty view.
    static constexpr std::array<std::string_view, kCompetitionLimitationCount> kTexts = {
        "insufficientObservations", "nativeContinuityUnknown", "coherenceUnverified", "crossingUnseen",
        "nativeGap",                "transportGap",            "clockConflict",       "channelUnavailable",
        "trackOrPitUnknown",        "fullCourseCaution",       "fuelFlagsUnknown",    "pitOrOffTrack",
        "fuelIncreased",            "sourceStale",             "policyInvalid",       "consumptionUnavailable",
        "sessionLimitUnknown",      "notPublished",            "applicabilityUnverified",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < kTexts.size() ? kTexts[index] : std::string_view{};
}

void CompetitionFuelLapBuffer::push(const CompetitionFuelLap& lap) {
    slots_[next_] = lap;
    next_ = (next_ + 1) % kCapacity;
    if (count_ < kCapacity) ++count_;
}

std::vector<CompetitionFuelLap> CompetitionFuelLapBuffer::laps() const {
    std::vector<CompetitionFuelLap> out;
    out.reserve(count_);
    // Adding the capacity before subtracting keeps the unsigned value from wrapping. If the
    // capacity were 8, next_ 3 and count_ 3 give slot 0, while a full ring with next_ 3 gives slot
    // 3, the next to be overwritten.
    const std::size_t oldest = (next_ + kCapacity - count_) % kCapacity;
    for (std::size_t i = 0; i < kCapacity; ++i) {
        const auto& slot = slots_[(oldest + i) % kCapacity];
        if (slot.status != kCompetitionFuelLapEmpty) out.push_back(slot);
    }
    return out;
}

void CompetitionLimitationList::add(CompetitionLimitation code) {
    // A repeated code is ignored, and so is a new one when the list is full, so codes stay in the
    // order of their first occurrence.
    if (contains(code) || count_ == codes_.size()) return;
    codes_[count_++] = code;
}

bool CompetitionLimitationList::contains(CompetitionLimitation code) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (codes_[i] == code) return true;
    }
    return false;
}

LiveCompetitionRecord next_competition_record(const LiveCompetitionRecord& previous) {
    LiveCompetitionRecord fresh;
    fresh.reset_count = previous.reset_count;
    competition_saturating_inc(fresh.reset_count);
    return fresh;
}

bool clean_continuous_pair(const CompetitionFrameFacts& earlier, const CompetitionFrameFacts& later) {
    const auto clean = [](const CompetitionFrameFacts& f) {
        return f.reviewed_iracing && !f.continuity_unknown && !f.coherence_unverified && !f.track_state_unknown &&
               f.on_track && !f.excluded && f.clean_pair_status_flag == false && f.clean_pair_magnitude &&
               std::isfinite(*f.clean_pair_magnitude) && *f.clean_pair_magnitude > 0.0F && !f.off_world &&
               (f.surface_code == 1 || f.surface_code == 3 || f.surface_code == 4) && competition_clock_valid(f);
    };
    // The clocks are dereferenced last, after competition_clock_valid has accepted each frame;
    // equal clock values fail the pair.
    return clean(earlier) && clean(later) && *earlier.session_clock < *later.session_clock;
}

bool passes_competition_gate(const CompetitionFrameFacts& frame) {
    return competition_gate_status_open(frame.gate_status) && !frame.track_state_unknown && frame.on_track &&
           !frame.pit_state_unknown && !frame.in_pit_lane;
}

void drop_competition_anchor(LiveCompetitionRecord& record) {
    // A loss is counted only when an anchor was held, so repeated calls for one break add one.
    if (record.anchor_present) competition_saturating_inc(record.anchor_loss_count);
    record.anchor_present = false;
}

void competition_internal_reset(LiveCompetitionRecord& record, CompetitionLimitation code) {
    competition_clear_refuel(record);
    // Read before pit_entry is cleared below. An anchor and an unbroken pit entry lost together
    // count as one loss; calling drop_competition_anchor here as well would count the anchor
    // twice.
    const bool entry_pending = record.pit_entry && !record.pit_entry->broken;
    if (record.anchor_present || entry_pending) competition_saturating_inc(record.anchor_loss_count);
    record.anchor_present = false;
    record.pit_entry.reset();
    record.tyres = TyreChangeTracker{};
    reset_pit_exit_machine(record.pit_exit);
    record.fuel_laps.clear();
    record.last_reset_reason = static_cast<std::uint8_t>(code);
    record.limitations.add(code);
}

void note_competition_continuity_flags(LiveCompetitionRecord& record, const CompetitionFrameFacts& later) {
    if (later.continuity_unknown) record.limitations.add(CompetitionLimitation::NativeContinuityUnknown);
    if (later.coherence_unverified) record.limitations.add(CompetitionLimitation::CoherenceUnverified);
    if (later.continuity_unknown || later.coherence_unverified) {
        reset_pit_exit_machine(record.pit_exit);
        competition_clear_refuel(record);
    }
}

void update_competition_fuel(LiveCompetitionRecord& record, const CompetitionFrameFacts& earlier,
                             const CompetitionFrameFacts& later, bool anchors_continuous) {
    const bool flagged = later.continuity_unknown || later.coherence_unverified;
    const bool armed = !flagged && anchors_continuous && earlier.session_clock && later.session_clock &&
                       *later.session_clock > *earlier.session_clock;
    if (armed) {
        record.refuel_armed = true;
    } else {
        competition_clear_refuel(record);
        // A flagged pair loses only its refuel tracking here; an unflagged one whose clock did not
        // advance or whose anchors are not continuous also loses the anchor and the stored laps.
        if (!flagged) {
            // Fuel used across a break in continuity cannot be told from a refuel or a reset.
            drop_competition_anchor(record);
            record.limitations.add(CompetitionLimitation::ClockConflict);
            record.fuel_laps.clear();
        }
    }

    const auto fuel_e = valid_fuel_litres(earlier.fuel_level);
    const auto fuel_l = valid_fuel_litres(later.fuel_level);
    if (!fuel_e || !fuel_l) {
        // This runs after arming, so refuel_armed ends up false and update_competition_line stores
        // no lap for the pair.
        competition_clear_refuel(record);
        drop_competition_anchor(record);
        record.limitations.add(CompetitionLimitation::ChannelUnavailable);
        record.fuel_laps.clear();
        record.last_reset_reason = static_cast<std::uint8_t>(CompetitionLimitation::ChannelUnavailable);
        return;
    }
    const double change = *fuel_e - *fuel_l;
    record.fuel_change = CompetitionFuelChange{std::isfinite(change), kCompetitionFuelKind, change};
    if (*fuel_l > *fuel_e) {
        // While armed, a refill spread over frames counts one reset but one refuel per rising
        // pair: 20, 25, 25, 30 litres adds 1 to reset_count and 2 to refuel_count, because the
        // level pair leaves kRefuelSeen in place.
        if (record.refuel_armed && record.refuel_state != kRefuelSeen) {
            record.refuel_state = kRefuelSeen;
            competition_saturating_inc(record.reset_count);
        }
        competition_saturating_inc(record.refuel_count);
        drop_competition_anchor(record);
        record.limitations.add(CompetitionLimitation::FuelIncreased);
        record.fuel_laps.clear();
    } else if (record.refuel_armed && !(record.refuel_state == kRefuelSeen && *fuel_l == *fuel_e)) {
        // Level fuel leads here too, unless a refill was just seen; after that only a real drop
        // leaves kRefuelSeen.
        record.refuel_state = kRefuelFalling;
    }
}

void update_competition_line(LiveCompetitionRecord& record, const CompetitionFrameFacts& earlier,
                             const CompetitionFrameFacts& later, std::uint64_t serial) {
    if (!passes_competition_gate(earlier) || !passes_competition_gate(later)) {
        drop_competition_anchor(record);
        record.limitations.add(competition_unavailable_code(earlier, later));
        return;
    }
    const auto fuel_e = valid_fuel_litres(earlier.fuel_level);
    const auto fuel_l = valid_fuel_litres(later.fuel_level);
    if (!record.refuel_armed || !fuel_e || !fuel_l || *fuel_l > *fuel_e) return;
    competition_fuel_at_line(record, earlier, later, *fuel_e, *fuel_l, serial);
}

void update_tyre_change_tracker(TyreChangeTracker& tracker, const CompetitionFrameFacts& earlier,
                                const CompetitionFrameFacts& later, std::uint64_t entry_serial, bool entry_flag) {
    const bool ordered = later.acquisition_stamp_us > earlier.acquisition_stamp_us &&
                         competition_clock_valid(earlier) && competition_clock_valid(later) &&
                         *earlier.session_clock < *later.session_clock;
    if (later.track_state_unknown || !later.on_track || later.excluded || !ordered) {
        tracker = TyreChangeTracker{};
        return;
    }
    const bool pit_states_known = !earlier.pit_state_unknown && !later.pit_state_unknown;
    const bool exit = pit_states_known && earlier.in_pit_lane && !later.in_pit_lane;
    const bool outside = pit_states_known && !earlier.in_pit_lane && !later.in_pit_lane;

    if (!entry_flag) {
        // Without an entry flag the tracker survives only the pair that leaves the pit lane and,
        // once held, the pairs outside that follow; unknown pit states or a return to the lane
        // start it afresh.
        if (tracker.active && (exit || (outside && tracker.hold))) {
            tracker.hold = true;
        } else {
            tracker = TyreChangeTracker{};
        }
        return;
    }
    // A new entry takes its baselines from the earlier frame; the later frame's readings are not
    // compared in this call.
    if (!tracker.active || tracker.entry_serial != entry_serial) {
        tracker = TyreChangeTracker{};
        tracker.active = true;
        tracker.entry_serial = entry_serial;
        for (std::size_t zone = 0; zone < kTyreZones; ++zone) {
            const auto reading = competition_valid_tread(earlier.tyre_tread[zone]);
            tracker.baselines[zone] = TyreZoneBaseline{reading.has_value(), reading.value_or(0.0F)};
        }
        return;
    }
    tracker.hold = false;
    const bool in_stall = later.surface_code == 2 && !later.off_world;
    for (std::size_t zone = 0; zone < kTyreZones; ++zone) {
        const auto reading = competition_valid_tread(later.tyre_tread[zone]);
        auto& change = tracker.changes[zone];
        auto& baseline = tracker.baselines[zone];
        if (!in_stall) {
            // Outside the stall the baseline follows the newest reading, and stops once a change
            // is recorded.
            if (!change.changed) baseline = TyreZoneBaseline{reading.has_value(), reading.value_or(0.0F)};
            continue;
        }
        // One unusable reading in the stall rules the zone out for the rest of that stay, because
        // only a reading outside the stall or a restarted tracker can make the baseline valid
        // again.
        if (!baseline.valid || !reading) {
            baseline.valid = false;
            change.changed = false;
            continue;
        }
        // Each value is compared with the last one recorded: baseline 0.62, then 1.0 and 1.0
        // records one change and keeps the first stamp, while a further different value replaces
        // both reading and stamp.
        const float reference = change.changed ? change.reading : baseline.reading;
        if (!(*reading == reference)) change = TyreZoneChange{true, *reading, later.acquisition_stamp_us};
    }
}

}  // namespace zv::kernel
