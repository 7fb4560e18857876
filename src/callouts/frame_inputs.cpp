/*
 * Turns the committed simulator frame into the input blocks the call-out trigger families read.
 * The entry point, fill_family_inputs, starts the memory over when the session identity changes,
 * updates lap and position tracking, then fills the flag, pit, class race, session and programme
 * blocks in that order. FrameInputMemory carries what one frame cannot tell: the previous flag
 * word, pit visits and exits, the last lap count and the moments things changed. The order matters
 * because later blocks read counters that earlier steps have just updated. A reading that is
 * missing or out of range leaves its block absent instead of filling it with a guess.
 */
#include "callouts/frame_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel/lap/pit_exit_machine.hpp"
#include "live/adapters.hpp"
#include "live/frame_readings.hpp"
#include "readout/briefing_view.hpp"

namespace zv::callouts {

namespace {


// A stamp later than now counts as age 0; the plain unsigned subtraction would wrap round to a
// huge age.
std::uint64_t age_us(std::uint64_t now_us, std::uint64_t stamp_us) { return now_us > stamp_us ? now_us - stamp_us : 0; }
// Whole milliseconds, rounded down: 1999 us is 1 ms.
std::uint64_t age_ms(std::uint64_t now_us, std::uint64_t stamp_us) { return age_us(now_us, stamp_us) / 1000; }

template <class T>
void put(ObservationBytes& bytes, std::size_t& at, T value) {
    // Copies the raw bytes of the value at the cursor and moves the cursor past them, so
    // consecutive calls pack without gaps. There is no bounds check here: the caller must keep the
    // total within the array.
    std::memcpy(bytes.data() + at, &value, sizeof value);
    at += sizeof value;
}

std::optional<double> session_time_of(const live::LiveFrame& frame) {
    // A NaN, infinite or negative time counts as no time at all, so the blocks built from this
    // value need no check of their own.
    if (frame.session_time && std::isfinite(*frame.session_time) && *frame.session_time >= 0.0) {
        return frame.session_time;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> usable_u32(const live::ChannelCheck& check) {
    return check.is_usable() ? std::optional(check.u32()) : std::nullopt;
}

std::optional<std::int32_t> usable_i32(const live::ChannelCheck& check) {
    return check.is_usable() ? std::optional(check.i32()) : std::nullopt;
}

// A sample the flag edges may be read from: published, and at most 2 s old.
bool flags_sample_fresh(const live::LiveFrame& frame, std::uint64_t now_us) {
    // The stamp is compared with now before the subtraction, because a stamp ahead of now would
    // wrap to a large unsigned number. Such a sample is not fresh, and neither is one with stamp
    // 0.
    return frame.published_stamp_us != 0 && frame.published_stamp_us <= now_us &&
           now_us - frame.published_stamp_us <= kFlagEdgeSampleLimitUs;
}

// ---- Flags ----

void fill_flags(const live::LiveFrame& frame, std::uint64_t now_us, FrameInputMemory& memory, FlagInputs& out) {
    // Clearing first means a block that is not filled below is absent for this frame and does not
    // linger from the last one.
    out = {};
    const std::optional<std::uint32_t> flags = frame_session_flags(frame);
    const std::optional<double> time_s = session_time_of(frame);
    const ObservationBytes identity = observation_identity(frame);
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (flags) {
        // The signals need only a usable flag word. The caution block also needs a session time,
        // so a frame without one can still carry signals.
        out.signals = FlagSignalBlock{true, identity, *flags, 0};
        if (time_s) {
            if (const auto ms = whole_milliseconds(*time_s)) {
                // A negative tick is raised to 0 before the cast; -1 would otherwise become the
                // largest unsigned value and look like the newest sample.
                out.caution = CautionBlock{true, identity, static_cast<std::uint64_t>(std::max<std::int64_t>(frame.tick, 0)),
                                           *ms, *flags};
            }
        }
        // Only iRacing publishes the debris and furled bits.
        if (iracing) {
            out.debris = DebrisBlock{identity, (*flags & session_flag::debris) != 0,
                                     (*flags & session_flag::furled) != 0};
        }
    }
    // The start lights follow the simulator's session state, which only
    // iRacing publishes in this numbering.
    if (flags && time_s && iracing) {
        // The range is checked while the state is still signed, since a negative state cast to
        // eight bits would pass for a large valid one.
        if (const auto state = usable_i32(iracing->session_clock.state); state && *state >= 0 &&
                                                                                     *state <= session_state::cool_down) {
            out.start = StartBlock{true, *time_s, identity, *flags, static_cast<std::uint8_t>(*state)};
        }
    }
    // Edges need a fresh sample and the previous one's word; a stale or
    // missing sample forgets the word so no edge spans the gap.
    if (!flags || !flags_sample_fresh(frame, now_us)) {
        // Only the driver's edges depend on freshness. The signal, caution, debris and start
        // blocks filled above stay in place even when the sample is stale.
        memory.previous_flags.reset();
        return;
    }
    // With no remembered word there is nothing to compare, so a flag already up in the first fresh
    // sample, or in the first after a gap, raises no edge.
    if (memory.previous_flags) out.driver = session_flag_edges(*flags, *memory.previous_flags);
    // Stored after the comparison; storing it earlier would compare the word with itself and no
    // edge would ever appear.
    memory.previous_flags = *flags;
}

// ---- Pit lane ----

PitRequestSummary request_summary(const std::optional<kernel::PitServiceRequest>& request) {
    // Without a request the summary keeps its default values, and fill_pit later reads flags of 0
    // as nothing asked for.
    PitRequestSummary out;
    if (!request) return out;
    out.flags = request->flags;
    // A fuel amount counts only while the fuel bit is set. The request can hold an amount without
    // asking for fuel, and that amount must not be reported as requested.
    if ((request->flags & kernel::kPitServiceFuelBit) != 0 && request->fuel_litres &&
        std::isfinite(*request->fuel_litres)) {
        out.fuel_litres = *request->fuel_litres;
    }
    // One wheel bit is enough for the compound to be reported; a fuel-only stop leaves it out.
    if ((request->flags & kernel::kPitServiceWheelBits) != 0) out.compound = request->compound_name;
    return out;
}

std::optional<PitStatusBlock> pit_status_block(const live::LiveFrame& frame, const ObservationBytes& identity) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing) return std::nullopt;
    const auto status = usable_i32(iracing->session_clock.pit_service_status);
    const auto time_s = session_time_of(frame);
    // The status must fit 16 bits because it is narrowed in the block below. Outside 0 to 65535
    // the block is dropped, so a status is never reported as a different, truncated one.
    if (!status || *status < 0 || *status > std::numeric_limits<std::uint16_t>::max() || !time_s) return std::nullopt;
    const bool in_box = !frame.track_surface_missing && frame.track_surface == live::kSurfaceInPitStall;
    return PitStatusBlock{static_cast<std::uint8_t>(in_box ? kBoxStopped : 0), static_cast<std::uint16_t>(*status),
                          *time_s, identity};
}

std::optional<bool> pit_lane_of(const live::LiveFrame& frame) {
    // Three answers are possible: in the lane, out of it, or not known. Callers that compare the
    // result with true therefore treat an unknown reading as not in the lane.
    if (frame.pit_road_tag == live::SignalTag::unknown) return std::nullopt;
    return frame.on_pit_road;
}

void track_pit_lane(const live::LiveFrame& frame, std::uint64_t now_us, FrameInputMemory& memory,
                    const std::optional<kernel::PitServiceRequest>& request) {
    const std::optional<bool> in_lane = pit_lane_of(frame);
    if (!in_lane) return;  // an unknown reading neither enters nor leaves
    // Comparing the optional with false holds only if an earlier reading said the car was out. A
    // car first seen in the lane therefore counts no visit: its entry was not observed, so
    // entered_us stays empty too.
    if (*in_lane && memory.in_lane == false) {
        ++memory.visits;
        memory.entered_us = now_us;
        // Kept from the moment of entry for the exit record, which reports what was asked for on
        // the way in even if the request changes during the stop.
        memory.requested_at_entry = request_summary(request);
        memory.pit_lap = true;
    } else if (!*in_lane && memory.in_lane == true && memory.entered_us) {
        ++memory.exits;
        memory.exited_us = now_us;
        // Read once, on the frame where the car leaves, so the exit record keeps the same wear
        // figures while the car drives on. It is absent if that frame has no complete tyre report.
        memory.tyres_at_exit = pit_tyre_report(frame);
    }
    memory.in_lane = *in_lane;
}

std::optional<LimiterObservation> limiter_observation(const live::LiveFrame& frame, std::uint64_t now_us,
                                                      const FrameInputMemory& memory, const ObservationBytes& identity) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    // Relies on track_pit_lane having run for this frame, since the lane state comes from memory.
    // Until a first known lane reading arrives there is no observation.
    if (!iracing || !memory.limiter_subject || !memory.in_lane) return std::nullopt;
    const auto warnings = usable_u32(iracing->engine_warnings);
    const auto time_s = session_time_of(frame);
    if (!warnings || !time_s) return std::nullopt;
    LimiterObservation out;
    out.identity = identity;
    out.in_lane = *memory.in_lane;
    out.engaged = (*warnings & kEngineWarningPitLimiter) != 0;
    // The visit and the time in the lane are set only after an observed entry. A car first seen in
    // the lane gets an observation without them.
    if (out.in_lane && memory.entered_us) {
        out.visit = memory.visits;
        out.time_in_lane_ms = age_ms(now_us, *memory.entered_us);
    }
    if (!out.in_lane && memory.exited_us) {
        // The exit stays in the observations while the car is out of the lane, with a growing age.
        // The visit and exit numbers let a reader tell one exit from the next.
        out.exit = PitExitEvent{memory.visits, memory.exits, age_ms(now_us, *memory.exited_us)};
    }
    out.subject = memory.limiter_subject;
    // The generation is copied at this moment. start_over raises the number on the same shared
    // subject, so an observation holding an older number belongs to a session that has ended.
    out.subject_generation = memory.limiter_subject->generation.load();
    out.sequence = static_cast<std::uint64_t>(std::max<std::int64_t>(frame.tick, 0));
    out.time_s = *time_s;
    out.age_ms = age_ms(now_us, frame.published_stamp_us);
    return out;
}

std::optional<SpeedingBlock> speeding_block(const live::LiveFrame& frame, std::uint64_t now_us,
                                            const ObservationBytes& identity) {
    const std::optional<PitSpeedReadout> readout = pit_speed_readout(frame, now_us);
    // Only a lane reading known to be true passes. With an unknown pit road signal there is no
    // block, however good the speed reading is.
    if (!readout || pit_lane_of(frame) != true) return std::nullopt;
    const PitSpeedReading& r = readout->reading;
    const std::uint64_t order = static_cast<std::uint64_t>(std::max<std::int64_t>(r.tick, 0));
    // The tick fills both order fields. The age is raised to at least 1, so a sample taken within
    // the current millisecond is reported as 1 ms old and not as 0.
    return SpeedingBlock{r.speed_mps,
                         r.limit_mps,
                         r.session_time_s,
                         order,
                         order,
                         std::max<std::uint64_t>(age_ms(now_us, r.sample_us), 1),
                         identity,
                         frame.context_id};
}

void fill_pit(const live::LiveFrame& frame, std::uint64_t now_us, FrameInputMemory& memory, PitLaneInputs& out) {
    out = {};
    const ObservationBytes identity = observation_identity(frame);
    const std::optional<kernel::PitServiceRequest> request = kernel::pit_service_request_of(frame);
    // Runs before the limiter, entry and exit parts, which read the lane state and counters it
    // updates. Called after them, the frame on which the car enters or leaves would still be
    // described by the previous state.
    track_pit_lane(frame, now_us, memory, request);
    if (const auto status = pit_status_block(frame, identity)) out.status = *status;
    out.limiter = limiter_observation(frame, now_us, memory, identity);
    out.speeding = speeding_block(frame, now_us, identity);
    // Reads 0 until a lap count has been seen in this session.
    out.lap_epoch = memory.completed_laps.value_or(0);
    if (memory.in_lane == true && memory.entered_us) {
        // The request as it stands now: a change after entry makes the recap out of date.
        out.entry = PitEntryRecord{request_summary(request), memory.visits, age_ms(now_us, *memory.entered_us),
                                   memory.visits};
    }
    if (memory.in_lane == false && memory.exited_us) {
        // The dereference holds because exited_us is set only when entered_us is, and
        // track_pit_lane stores the request together with entered_us. Keep those assignments
        // together.
        const PitRequestSummary& asked = *memory.requested_at_entry;
        PitExitRecord exit;
        // A stop entered with no service flags leaves the requested part absent, which differs
        // from a request with empty contents.
        if (asked.flags != 0) exit.requested = asked;
        // Context, session, visit and exit numbers together name one stop. The counters restart
        // with a new session, so the first two are needed to keep stops of different sessions
        // apart.
        exit.exit_id = PitStopId{frame.context_id, static_cast<std::uint64_t>(frame.session_unique_id.value_or(0)),
                                 memory.visits, memory.exits};
        exit.age_ms = age_ms(now_us, *memory.exited_us);
        // Two different ages: age_ms counts from the moment the car left the lane, while this one
        // is the age of the sample the record was built from.
        exit.age_count = age_ms(now_us, frame.published_stamp_us);
        exit.tyres = memory.tyres_at_exit;
        out.exit = exit;
    }
    // Pit service requests come from the simulator control host's readbacks,
    // which the committed frame does not carry.
}

// ---- Race order ----

std::optional<double> limit_value(const live::SessionLimit& limit) {
    if (limit.state != live::LimitState::valid || !std::isfinite(limit.value) || limit.value < 0.0) {
        return std::nullopt;
    }
    return limit.value;
}

std::optional<std::uint32_t> limit_laps(const live::SessionLimit& limit) {
    const std::optional<double> value = limit_value(limit);
    // The upper bound is checked before the cast, because converting a double that does not fit
    // the integer type is undefined. A value that fits loses its fraction: 12.9 laps become 12.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

void track_position(const live::LiveFrame& frame, std::uint64_t now_us, FrameInputMemory& memory) {
    if (const auto laps = usable_u32(frame.laps_completed)) {
        // A lap completes only when the count rises above a remembered one. The first count seen,
        // or a count that drops, is stored without marking a lap.
        if (memory.completed_laps && *laps > *memory.completed_laps) {
            memory.lap_completed_us = now_us;
            // When the count goes from 4 to 5, the pit mark gathered so far is handed to the lap
            // just finished, and the new lap starts marked only if the car is in the lane now. A
            // car crossing the line in the pit lane thus marks both laps.
            memory.completed_pitted = memory.pit_lap;
            memory.pit_lap = pit_lane_of(frame) == true;
        }
        memory.completed_laps = *laps;
    }
    // A change is stamped with the sample it was first seen in, on the clock
    // the readings carry.
    if (const auto position = usable_u32(frame.class_position); position && *position > 0) {
        // The first usable position differs from the empty memory, so it counts as a change too. A
        // position of 0 is skipped and leaves the last known one in place.
        if (memory.class_position != position) memory.position_changed_us = frame.published_stamp_us;
        memory.class_position = *position;
    }
}

std::optional<PositionObservation> position_observation(const live::LiveFrame& frame, std::uint64_t now_us,
                                                        const FrameInputMemory& memory,
                                                        const TriggerContext& context) {
    const auto position = usable_u32(frame.class_position);
    const auto laps = usable_u32(frame.laps_completed);
    const auto lap = usable_i32(frame.lap_number);
    const auto time_s = session_time_of(frame);
    // Without all of these there is no observation, so the casts below work on a lap that is not
    // negative and a sample that was published.
    if (!position || *position == 0 || !laps || !lap || *lap < 0 || !time_s || frame.published_stamp_us == 0) {
        return std::nullopt;
    }
    PositionObservation out;
    out.source = frame.context_id;
    out.identity = {static_cast<std::uint64_t>(frame.session_unique_id.value_or(0)),
                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(frame.session_num.value_or(0)))};
    out.change_stamp_us = memory.position_changed_us;
    out.reading.session_generation = context.identity.generation;
    out.reading.session_counter = context.identity.counter;
    out.reading.sample_counter = static_cast<std::uint64_t>(std::max<std::int64_t>(frame.tick, 0));
    out.reading.session_time = *time_s;
    out.reading.stamp_us = frame.published_stamp_us;
    out.reading.class_position = *position;
    out.reading.completed_laps = *laps;
    // A position in the pit lane or off the track is not the race order's;
    // a signal the simulator does not publish excludes nothing.
    const bool off_track = frame.on_track_tag != live::SignalTag::unknown && !frame.on_track;
    out.reading.excluded = pit_lane_of(frame) == true || off_track;
    out.reading.excluded_second = false;
    out.second_lap_counter = static_cast<std::uint32_t>(*lap);
    // Stays absent until a lap has been completed under observation. Joining in the middle of a
    // session therefore reports no lap event before the next crossing of the line.
    if (memory.lap_completed_us) out.lap_event_age_ms = age_ms(now_us, *memory.lap_completed_us);
    // Tells three cases apart: no lap completed yet, a lap that touched the pit lane, and one that
    // did not. Folding the first into the last would claim a lap without a stop that was never
    // seen.
    out.lap_flag =
        memory.lap_completed_us ? (memory.completed_pitted ? LapFlag::set : LapFlag::clear) : LapFlag::absent;
    out.age_ms = age_ms(now_us, frame.published_stamp_us);
    out.lap_list = frame.context_id;
    out.lap_list_index = static_cast<std::uint32_t>(frame.session_num.value_or(0));
    out.lap_list_covers_session = true;
    out.session_marker = static_cast<std::uint64_t>(frame.session_unique_id.value_or(0));
    return out;
}

std::optional<OpponentPitView> opponent_pit_view(const readout::CommittedFrame& committed,
                                                 const ObservationBytes& identity, const TriggerContext& context) {
    if (!committed.rows.class_competitors || !committed.frame) return std::nullopt;
    const readout::ClassCompetitorList& list = *committed.rows.class_competitors;
    const live::LiveFrame& frame = *committed.frame;
    OpponentPitView out;
    out.suspended = list.expired;
    out.age_ms = list.sample_age_ms;
    out.session_time = list.session_time;
    // Falls back to the list's own time when the frame has none, so the field is filled either
    // way.
    out.second_time = session_time_of(frame).value_or(list.session_time);
    out.tick_counter = static_cast<std::uint64_t>(std::max<std::int64_t>(frame.tick, 0));
    out.key = identity;
    out.header = {context.identity.generation, context.identity.counter};
    out.driver_class_position = list.class_position;
    out.cars.reserve(std::min<std::size_t>(list.competitors.size(), 63));
    for (const readout::ClassCompetitor& car : list.competitors) {
        // At most 63 cars are passed on, in list order; the rest of a longer list is left out. The
        // reserve above uses the same limit and has to follow if this one changes.
        if (out.cars.size() >= 63) break;
        OpponentPitCarReading reading;
        reading.identity = car.key;
        reading.car_index = car.car_index;
        reading.class_position = car.class_position;
        reading.location_unknown = !car.current;
        reading.surface = car.surface;
        reading.on_pit_road = car.on_pit_road;
        reading.second_pit_flag = car.pit_area;
        // The player's own car and cars whose order does not agree stay in the list but are marked
        // not eligible, so the reader still sees their readings.
        reading.eligible = car.car_index != list.player_car && car.order_agrees;
        reading.present = true;
        out.cars.push_back(reading);
    }
    return out;
}

// The laps the gap alerts may project over: the session's laps left, else
// its time left over the driver's lap time.
double laps_left(const readout::CommittedFrame& committed, const TriggerContext& context) {
    const auto& obs = committed.observations;
    if (!obs || !obs->session_limits) return 0.0;
    // A known lap count wins, even when it is 0. Only without one is the time used: 600 s left at
    // 90 s a lap gives about 6.7 laps.
    if (const auto laps = limit_value(obs->session_limits->laps_remaining)) return *laps;
    const auto time = limit_value(obs->session_limits->remaining_s);
    if (time && context.lap_time_estimate_s && *context.lap_time_estimate_s > 0.0) {
        return *time / *context.lap_time_estimate_s;
    }
    // With neither limit known the answer is 0, the same number as for a race with no laps left.
    return 0.0;
}

void fill_class_race(const readout::CommittedFrame& committed, std::uint64_t now_us, FrameInputMemory& memory,
                     const TriggerContext& context, ClassRaceInputs& out) {
    out = {};
    // The frame must be present; fill_family_inputs returns before this call when it is not.
    const live::LiveFrame& frame = *committed.frame;
    if (const auto flags = frame_session_flags(frame)) out.driver_flags = race_flag_reading(*flags);
    if (const auto lap = usable_i32(frame.lap_number); lap && *lap >= 0) out.lap_number = static_cast<std::uint32_t>(*lap);
    out.position = position_observation(frame, now_us, memory, context);
    out.opponent_pits = opponent_pit_view(committed, observation_identity(frame), context);
    // The gap view is stamped on the call-out clock in milliseconds, not on now_us. Without that
    // clock there is no meaningful deadline, so the gaps stay absent.
    if (memory.callout_now_ms) {
        out.class_gaps =
            class_gap_view(committed, memory.callout_now_ms(), context.identity, laps_left(committed, context));
    }
}

// ---- Session and fuel ----

std::optional<ConditionsObservation> conditions_observation(const readout::CommittedFrame& committed,
                                                            std::uint64_t now_us, FrameInputMemory& memory,
                                                            const TriggerContext& context) {
    if (!committed.status || !committed.frame) return std::nullopt;
    const live::LiveFrame& frame = *committed.frame;
    const std::optional<readout::LiveBriefingRecord> live = readout::live_briefing_reading(*committed.status, frame);
    if (!live) return std::nullopt;
    ConditionsObservation out;
    out.conditions = live->conditions;
    // Numbers that stay put for the whole session: the simulator's event and
    // session, the player's car, the live context and the track.
    out.identity = IntroductionTimingIdentity{static_cast<std::uint32_t>(frame.session_unique_id.value_or(0)),
                                              static_cast<std::uint32_t>(frame.session_num.value_or(0)),
                                              frame.scoring_slot.primary,
                                              static_cast<std::uint32_t>(frame.context_id),
                                              live->track_id};
    out.snapshot.session_kind = static_cast<std::uint8_t>(live->conditions.session_kind_code);
    if (const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing)) {
        out.snapshot.session_state = usable_i32(iracing->session_clock.state).value_or(0);
    }
    // Derived from the state set just above, so the two must keep this order.
    out.snapshot.started = out.snapshot.session_state >= session_state::racing;
    out.snapshot.frame_stamp = live->stamp_us;
    out.snapshot.session_generation = context.identity.generation;
    out.snapshot.session_counter = context.identity.counter;
    out.setup_name = live->setup_name;
    // Set once, by the first observation that gets this far, and cleared by start_over. The
    // observed time therefore begins at 0 for a new session and grows from there.
    if (!memory.session_seen_us) memory.session_seen_us = now_us;
    out.observed_for_ms = age_ms(now_us, *memory.session_seen_us);
    out.age_count = age_ms(now_us, live->stamp_us);
    // Raised for each observation built, so two made from the same tick still get different,
    // increasing order pairs.
    ++memory.conditions_order;
    out.order = {static_cast<std::uint64_t>(std::max<std::int64_t>(live->tick, 0)), memory.conditions_order};
    return out;
}

void fill_strategy(const readout::StrategyReadout& readout, std::uint32_t stint, SessionFuelInputs& out) {
    if (!readout.record) return;
    const strategy::StrategyPlan& plan = readout.record->plan;
    out.fuel_key = stint;
    // Spare fuel to the finish, or how much is short of it while stops are ahead.
    const double margin = plan.current_fuel_litres - plan.total_racing_fuel_litres;
    if (std::isfinite(margin)) out.fuel_margin_litres = margin;
    // This return also guards the call to front() below, which needs a list with at least one
    // stop.
    if (plan.stops.empty()) {
        out.fuel_plan_phase = 2;
        return;
    }
    out.fuel_plan_phase = 1;
    const strategy::PlannedStop& next = plan.stops.front();
    // Both laps are counted from now, so 0 means the current lap. With an earliest lap of 0 and a
    // planned lap of 2, the window is open but the car is not yet called in.
    out.pit_window_open = next.earliest_lap_from_now == 0;
    out.box_this_lap = next.planned_lap_from_now == 0;
}

// Clears the session inputs but for what the loop set up for the
// introduction: its token, its lead-in and the setup name patterns.
void reset_session_inputs(SessionFuelInputs& out) {
    // Moved aside before the assignment, which would otherwise wipe the three parts that are put
    // back below. A new field that the loop sets up once has to be added here as well.
    IntroductionInputs kept = std::move(out.introduction);
    out = {};
    out.introduction.alive = std::move(kept.alive);
    out.introduction.lead_in = std::move(kept.lead_in);
    out.introduction.setup_name_patterns = std::move(kept.setup_name_patterns);
}

void fill_session(const readout::CommittedFrame& committed, std::uint64_t now_us, FrameInputMemory& memory,
                  const TriggerContext& context, SessionFuelInputs& out) {
    // A plain reset would drop the introduction parts that no frame can supply again.
    reset_session_inputs(out);
    const live::LiveFrame& frame = *committed.frame;
    if (const auto& obs = committed.observations; obs && obs->session_limits) {
        out.time_remaining_s = limit_value(obs->session_limits->remaining_s);
        out.session_length_s = limit_value(obs->session_limits->duration_s);
        out.laps_remaining = limit_laps(obs->session_limits->laps_remaining);
        out.total_laps = limit_laps(obs->session_limits->max_laps);
    }
    const auto laps = usable_u32(frame.laps_completed);
    // The fraction must be at least 0 and below 1. With 12 laps done, 0.25 gives 12.25, while a
    // fraction of 1.0 would be the same distance as the start of the next lap.
    if (laps && frame.lap_fraction.is_usable() && std::isfinite(frame.lap_fraction.f32()) &&
        frame.lap_fraction.f32() >= 0.0F && frame.lap_fraction.f32() < 1.0F) {
        out.lap_distance = static_cast<double>(*laps) + frame.lap_fraction.f32();
    }
    out.lap_epoch = memory.completed_laps.value_or(0);
    if (const auto time_s = session_time_of(frame); time_s && frame.incident_count) {
        out.incidents = IncidentsObservation{*time_s, observation_identity(frame), *frame.incident_count};
    }
    out.introduction.observation = conditions_observation(committed, now_us, memory, context);
    // The mean must be above 0 so that the division has a meaning: 30 in the tank at a mean of 2.5
    // gives 12 laps.
    if (const auto& obs = committed.observations; obs && obs->current_fuel && obs->mean_consumption.value &&
                                                  *obs->mean_consumption.value > 0.0) {
        const double fuel_laps = *obs->current_fuel / *obs->mean_consumption.value;
        if (std::isfinite(fuel_laps)) out.fuel_laps = fuel_laps;
    }
    // The stint number is the count of pit exits in this session, so fill_pit must have run first.
    // It is 0 until the first observed exit.
    fill_strategy(committed.result.strategy, static_cast<std::uint32_t>(memory.exits), out);
}

// ---- Programme ----

// The card's records number their states, kinds, units and reasons in the
// order the programme family reads them.
using PState = readout::ObjectiveState;
// The ordinals are passed on as plain numbers, so an enum put in a different order would change
// their meaning silently. These checks turn such a change into a build error.
static_assert(static_cast<int>(PState::in_progress) == 1 && static_cast<int>(PState::met) == 2 &&
              static_cast<int>(PState::broken) == 4 && static_cast<int>(PState::unmeasurable) == 5 &&
              static_cast<int>(PState::manual) == 6);
static_assert(static_cast<int>(readout::ObjectiveKind::laps) == 1 &&
              static_cast<int>(readout::ObjectiveKind::long_run) == 4 &&
              static_cast<int>(readout::ObjectiveKind::manual) == static_cast<int>(ProgrammeFocus::notes));
static_assert(static_cast<int>(readout::MeasureUnit::metres) == static_cast<int>(ObjectiveValueKind::metres));
static_assert(static_cast<int>(readout::MeasureComparator::at_most) == 0 &&
              static_cast<int>(readout::MeasureComparator::at_least) == 1);
static_assert(static_cast<int>(readout::ProgrammeRunState::suspended) == 1 &&
              static_cast<int>(readout::ProgrammeRunState::paused) == 2);
// No break the driver is told of.
constexpr std::uint8_t kNoBreak = 5;

template <class E>
std::uint8_t ordinal(E value) {
    return static_cast<std::uint8_t>(value);
}

ProgrammeObjectiveState objective_state(const readout::StageObjective& o) {
    ProgrammeObjectiveState out;
    out.id = o.id;
    // Broken, manual and in-progress objectives stay open; only these three states close one.
    out.closed = o.state == PState::met || o.state == PState::missed || o.state == PState::unmeasurable;
    out.status = ordinal(o.state);
    out.measure = ordinal(o.kind);
    out.focus = ordinal(o.kind);
    // The reserved number stands in when nothing broke the objective, because 0 would read as the
    // first real reason.
    out.reason = o.broken_by ? ordinal(*o.broken_by) : kNoBreak;
    // An objective without a measure keeps the default unit, target, value and counts, and its
    // state and kind are still reported.
    if (o.measure) {
        const readout::ObjectiveMeasure& m = *o.measure;
        out.unit = ordinal(m.unit);
        out.target = ProgrammeTargetState{m.target, m.target_high, ordinal(m.comparator)};
        out.value = m.value;
        if (m.count) {
            out.counted = m.count->done;
            out.required = m.count->required;
        }
    }
    return out;
}

std::optional<ProgrammeRunSnapshot> programme_run(const readout::ProgrammeCardBlock& card) {
    if (!card.plan) return std::nullopt;
    const readout::ProgrammeView& view = card.plan->view;
    ProgrammeRunSnapshot out;
    // The view names its plan by its title; the stages' ids tell plans apart.
    out.plan_id = view.title;
    for (const readout::ProgrammeStage& stage : view.stages) {
        ProgrammeStageState state;
        state.id = stage.id;
        state.marked = stage.state == readout::StageState::active;
        state.attempt = stage.attempt;
        for (const readout::StageObjective& o : stage.objectives) state.objectives.push_back(objective_state(o));
        out.stages.push_back(std::move(state));
    }
    // 255 marks that no stage is current. With three stages, index 2 is kept and index 3 becomes
    // 255, and the checks against 255 below then keep the stages from being indexed out of range.
    out.stage_index = view.stage_index < out.stages.size() ? view.stage_index : 255;
    if (view.run && out.stage_index != 255) {
        out.current = ProgrammeCurrentStage{view.run->stint, out.stages[out.stage_index].attempt};
    }
    if (view.verdict && out.stage_index != 255) {
        const readout::RunVerdict& v = *view.verdict;
        // Either source is enough: a verdict that says done, or a programme already complete.
        const bool done = v.next == readout::VerdictNext::done || view.status == readout::ProgrammeRunState::complete;
        // The first number ranks the outcome: 2 when the programme is done, else 1 for a verdict
        // on the whole stage, else 0. Done is tested first, so a final stage verdict gives 2 and
        // not 1.
        ProgrammeStageOutcome outcome{static_cast<std::uint8_t>(done ? 2 : v.scope == readout::VerdictScope::stage ? 1 : 0),
                                      ordinal(v.rating), v.next == readout::VerdictNext::advance, v.met, v.total};
        out.complete = ProgrammeStageCompleteRecord{outcome, out.stages[out.stage_index].id};
    }
    out.phase = ordinal(view.status);
    return out;
}

void start_over(FrameInputMemory& memory, const ObservationBytes& session) {
    // The subject and the clock outlive the session and are moved out before the memory is
    // replaced. Losing the clock would switch off the class gaps, which fill_class_race builds
    // only when it is set.
    std::shared_ptr<LimiterSubject> subject = std::move(memory.limiter_subject);
    std::function<std::uint64_t()> clock = std::move(memory.callout_now_ms);
    memory = FrameInputMemory{};
    memory.callout_now_ms = std::move(clock);
    memory.session = session;
    if (subject) {
        // The same subject is kept and its generation raised, so whoever shares the pointer sees
        // that earlier observations belong to a past session. A fresh subject would leave the old
        // generation unchanged.
        subject->generation.fetch_add(1);
        memory.limiter_subject = std::move(subject);
    } else {
        // Taken on the first frame, when the memory has no subject yet; limiter_observation gives
        // nothing without one.
        memory.limiter_subject = std::make_shared<LimiterSubject>();
    }
}

}  // namespace

std::optional<std::uint32_t> whole_milliseconds(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Zero and negative times both give 0, which is a value and not an absence; only NaN and the
    // infinities give none.
    if (seconds <= 0.0) return 0;
    const double ms = std::round(seconds * 1000.0);
    // Times too long for 32 bits stop at the largest value, since casting a double out of range is
    // undefined. Within range the result is rounded to the nearest: 1.2346 s gives 1235.
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}

ObservationBytes observation_identity(const live::LiveFrame& frame) {
    // Starts from zeros, so bytes past the last field are equal in all identities and two can be
    // compared as whole arrays.
    ObservationBytes out{};
    std::size_t at = 0;
    put(out, at, static_cast<std::uint8_t>(frame.simulator()));
    put(out, at, frame.context_id);
    // A missing id becomes -1 and so stays distinct from a real id of 0. When an id appears or
    // goes missing the identity changes, and fill_family_inputs then starts the memory over.
    put(out, at, frame.session_unique_id.value_or(-1));
    put(out, at, frame.session_num.value_or(-1));
    put(out, at, frame.source_session_key.value);
    put(out, at, frame.source_session_key.sub);
    return out;
}

std::optional<std::uint32_t> frame_session_flags(const live::LiveFrame& frame) {
    if (!frame.readings) return std::nullopt;
    return usable_u32(frame.readings->session_flags);
}

DriverFlags session_flag_edges(std::uint32_t now, std::uint32_t before) {
    // For a mask of several bits this is true only if none of them was set before. With yellow up
    // before, and yellow and blue now, only blue rises.
    const auto rose = [&](std::uint32_t bits) { return (now & bits) != 0 && (before & bits) == 0; };
    DriverFlags out;
    // A black flag that rises in the same sample as the furled bit is not reported as black.
    out.black = rose(session_flag::black) && !rose(session_flag::furled);
    // The two bits are tested separately, so a standing yellow that turns to waving counts as a
    // new yellow. One mask holding both bits would miss that step. The caution pair works the same
    // way.
    out.yellow = rose(session_flag::yellow) || rose(session_flag::yellow_waving);
    out.caution = rose(session_flag::caution) || rose(session_flag::caution_waving);
    out.meatball = rose(session_flag::repair);
    out.disqualified = rose(session_flag::disqualify);
    out.red = rose(session_flag::red);
    out.yellow_waving = rose(session_flag::yellow_waving);
    out.caution_waving = rose(session_flag::caution_waving);
    out.blue = rose(session_flag::blue);
    out.white = rose(session_flag::white);
    out.checkered = rose(session_flag::checkered);
    return out;
}

RaceFlagReading race_flag_reading(std::uint32_t flags) {
    // These are levels, not edges: each is true for as long as its bit is set, whatever the
    // previous word was.
    return RaceFlagReading{(flags & session_flag::red) != 0,
                           (flags & (session_flag::yellow | session_flag::yellow_waving)) != 0,
                           (flags & (session_flag::caution | session_flag::caution_waving)) != 0,
                           (flags & session_flag::checkered) != 0};
}

std::optional<ClassGapView> class_gap_view(const readout::CommittedFrame& frame, std::uint64_t now_ms,
                                           const CalloutSessionIdentity& session, double laps_remaining) {
    // Two sources are needed: the call-out view, which holds the checked gaps and says which sides
    // may be called, and the neighbour view with the crossings behind them.
    if (!frame.class_gap_callout || !frame.rows.class_neighbours) return std::nullopt;
    const readout::ClassGapCalloutView& callout = *frame.class_gap_callout;
    const readout::ClassNeighbourView& view = *frame.rows.class_neighbours;
    ClassGapView out;
    out.session_generation = session.generation;
    out.session_counter = session.counter;
    out.session_key = view.scoring_session_id;
    // Starts at the largest value so that the first accepted side replaces it; it ends as the
    // shortest hold of the sides used.
    std::uint64_t hold_left = std::numeric_limits<std::uint64_t>::max();
    for (const GapSide side : {GapSide::ahead, GapSide::behind}) {
        const std::size_t i = side == GapSide::ahead ? 0 : 1;
        const readout::ClassGapReading& checked = callout.pair.readings[i];
        const std::optional<readout::ClassNeighbourReading>& reading = view.readings[i];
        // Index 0 is the car ahead and 1 the car behind, in both sources. A side counts only if it
        // is enabled and both sources give it in seconds, since a gap of another kind cannot be
        // used as a time difference.
        if (!(i == 0 ? callout.ahead : callout.behind) || !reading ||
            reading->kind != readout::ClassReadingKind::seconds || checked.kind != readout::ClassGapKind::seconds ||
            !std::isfinite(checked.gap_s) || !std::isfinite(reading->sample_time)) {
            continue;
        }
        // The car behind has just reached the point both crossings are timed at.
        const double trailing = side == GapSide::ahead ? reading->player_progress : reading->neighbour_progress;
        // One bad side is skipped and the other can still fill the view. The check also keeps the
        // floor and the casts below on finite numbers that are not negative.
        if (!std::isfinite(trailing) || trailing < 0.0) continue;
        const double whole = std::floor(trailing);
        ClassGapReading r;
        r.side = side;
        r.gap_s = checked.gap_s;
        // Splits the lap into 400 equal parts: a progress of 12.5 gives lap 12 and bin 200. The
        // cap at 399 covers a fraction so close to 1 that the product rounds up to 400.
        r.bin = static_cast<std::uint16_t>(std::min(399.0, std::floor((trailing - whole) * 400.0)));
        r.trail_time_s = reading->sample_time;
        // The leading car passed the same point earlier by the gap: a crossing at 100.0 s with a
        // gap of 1.5 s puts it at 98.5 s.
        r.lead_time_s = reading->sample_time - checked.gap_s;
        r.sample_time_s = reading->sample_time;
        // Kept from falling before the sample, in case the view's session time lags behind the
        // crossing.
        r.current_time_s = std::max(view.session_time, reading->sample_time);
        r.lap_number = static_cast<std::uint32_t>(std::min(whole, 4'294'967'295.0));
        std::memcpy(&r.neighbour, reading->neighbour_key.data(), sizeof r.neighbour);
        r.view_counters = {view.scoring_session_id, reading->neighbour_car};
        // What is left of the hold is the limit minus the deadline: 5000 and 3000 leave 2000 ms. A
        // deadline at or past the limit leaves 0 instead of wrapping, and the shorter of the two
        // sides wins.
        hold_left = std::min(hold_left, checked.hold_limit_ms > checked.hold_deadline_ms
                                            ? checked.hold_limit_ms - checked.hold_deadline_ms
                                            : 0);
        (side == GapSide::ahead ? out.ahead : out.behind) = r;
    }
    // Also protects the deadline below: with no side accepted, hold_left would still be its
    // starting maximum.
    if (!out.ahead && !out.behind) return std::nullopt;
    out.laps_remaining = laps_remaining;
    out.start_ms = now_ms;
    out.deadline_ms = add_ms(now_ms, hold_left);
    // Takes both sides' limits, including that of a side skipped above. The expiry is then held at
    // or after the deadline.
    const std::uint64_t limit = std::max(callout.pair.readings[0].hold_limit_ms, callout.pair.readings[1].hold_limit_ms);
    out.expiry_ms = std::max(out.deadline_ms, add_ms(now_ms, limit));
    return out;
}

std::optional<PitTyreReport> pit_tyre_report(const live::LiveFrame& frame) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing) return std::nullopt;
    PitTyreReport out;
    for (std::size_t tyre = 0; tyre < 4; ++tyre) {
        const live::WheelValues& wheel = iracing->tyres[tyre];
        // The channels run left to right across the tyre: the left tyres'
        // outer edge is their first reading, the right tyres' their last.
        const bool left = tyre % 2 == 0;
        double sum = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            const live::ChannelCheck& reading = wheel.wear[left ? i : 2 - i];
            // One bad reading drops the whole report, so it never mixes real wear with defaults.
            // Writing the range test as a negation rejects NaN as well, because its comparisons
            // are false.
            if (!reading.is_valid() || !(reading.f32() >= 0.0F && reading.f32() <= 1.0F)) return std::nullopt;
            // Three slots per tyre, outer edge first on both sides of the car: the middle reading
            // of tyre 2 lands in slot 7.
            out.tread[tyre * 3 + i] = reading.f32();
            sum += reading.f32();
        }
        // The mean of the three readings as a rounded percentage: a sum of 2.4 gives 80.
        out.percent[tyre] = static_cast<std::uint8_t>(std::lround(sum / 3.0 * 100.0));
    }
    return out;
}

std::optional<PitSpeedReading> pit_speed_reading(const live::LiveFrame& frame, std::uint64_t now_us) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (frame.simulator() != live::SimulatorKind::iracing || !iracing ||
        !live::is_reviewed_adapter(frame.adapter, live::SimulatorKind::iracing) || !frame.identity) {
        return std::nullopt;
    }
    // Slots outside 0 to 63 give no reading, so the slot pit_speed_readout passes on is within
    // that range.
    if (frame.scoring_slot.primary < 0 || frame.scoring_slot.primary > 63) return std::nullopt;
    const auto& description = iracing->description;
    const std::optional<double> limit = description ? description->pit_speed_limit_mps : std::nullopt;
    if (!limit || !std::isfinite(*limit) || *limit <= 0.0) return std::nullopt;
    if (!frame.speed.is_usable()) return std::nullopt;
    // Judged as the simulator's own single-precision value.
    const float raw = frame.speed.f32();
    // Accepts exactly zero, a car standing still, and normal numbers. NaN, infinities and denormal
    // values are refused before the value is widened to double.
    if (!(raw == 0.0F || std::isnormal(raw))) return std::nullopt;
    const double speed = raw;
    const std::optional<double> time_s = session_time_of(frame);
    const std::uint64_t sample = frame.published_stamp_us;
    // A sample from the future must be refused here, because age_ms would turn it into age 0 and
    // it would look perfectly fresh.
    if (!time_s || sample == 0 || sample > now_us) return std::nullopt;
    const std::uint64_t age = age_ms(now_us, sample);
    if (age >= kPitSpeedWindowMs) return std::nullopt;
    // The last value is how much of the window is left. It is at least 1 ms, because an age equal
    // to the window has already been refused.
    return PitSpeedReading{speed, *limit, *time_s, sample, frame.tick, kPitSpeedWindowMs - age};
}

std::optional<PitSpeedReadout> pit_speed_readout(const live::LiveFrame& frame, std::uint64_t now_us) {
    std::optional<PitSpeedReading> reading = pit_speed_reading(frame, now_us);
    if (!reading) return std::nullopt;
    // The identity can be dereferenced because pit_speed_reading gives nothing for a frame without
    // one.
    return PitSpeedReadout{*reading, frame.scoring_slot.primary, *frame.identity, observation_identity(frame)};
}

void fill_family_inputs(const readout::CommittedFrame& frame, std::uint64_t now_us, FrameInputMemory& memory,
                        TriggerContext& context) {
    if (!frame.frame) {
        // Without a frame every block is absent and the edges start again.
        context.flag_pit = {};
        context.class_race = {};
        reset_session_inputs(context.session);
        context.programme = {};
        // Only the flag word is forgotten. The session, pit visits and lap counts stay, so a frame
        // of the same session that follows carries on from them.
        memory.previous_flags.reset();
        return;
    }
    const live::LiveFrame& live = *frame.frame;
    const ObservationBytes session = observation_identity(live);
    // The remembered session is empty at first, so the first frame also starts over, which creates
    // the limiter subject. This must come before the steps below, or the new session's first frame
    // would be compared with the old one's laps and lane state.
    if (memory.session != session) start_over(memory, session);
    // Comes before the pit step, so a lane entry seen on the same frame as a completed lap marks
    // the new lap. It also updates the lap count that the pit and session blocks copy as their
    // epoch.
    track_position(live, now_us, memory);
    fill_flags(live, now_us, memory, context.flag_pit.flags);
    fill_pit(live, now_us, memory, context.flag_pit.pit);
    fill_class_race(frame, now_us, memory, context, context.class_race);
    fill_session(frame, now_us, memory, context, context.session);
    // The stage results the engine hands over once are not in the card's view.
    context.programme = ProgrammeInputs{programme_run(frame.result.programme_card), std::nullopt};
}

}  // namespace zv::callouts
