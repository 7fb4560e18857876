/*
 * Follows the driver's class position from reading to reading and raises a candidate when a new
 * position has held, or as a reminder after laps without a change. Each tick first checks that the
 * reading is fresh and belongs to the session, then that it continues the stored one; a break in
 * continuity seats the state on the new reading without a call-out. The one pending call-out has a
 * short validity window that later matching readings push forward, and validity is judged against
 * that pending entry, not against the payload's own times.
 */
#include "callouts/class_positions.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "callouts/call_ids.hpp"
#include "callouts/scheduler.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint64_t kFreshReadingMs = 200;
constexpr std::uint64_t kPositionLifeMs = 8'000;
constexpr double kHoldS = 3.0;
// The same three seconds as kHoldS, measured on the microsecond stamps instead of session time.
constexpr std::uint64_t kHoldUs = 3'000'000;
constexpr std::uint8_t kPeriodicLaps = 2;  // laps counted before the third brings the reminder

std::atomic<std::uint64_t> position_ids{0};

PositionKey key_of(const PositionObservation& o) {
    return {o.reading.session_generation, o.reading.session_counter, o.reading.completed_laps};
}

// When the reading was taken, on the call-out clock.
std::uint64_t reading_time_ms(std::uint64_t now_ms, const PositionObservation& o) {
    return now_ms > o.age_ms ? now_ms - o.age_ms : 0;
}

// The reading carries on the one the call-out was made of.
bool continues(const PositionReading& then, const PositionObservation& o) {
    const PositionReading& r = o.reading;
    return r.session_generation == then.session_generation && r.session_counter == then.session_counter &&
           r.class_position == then.class_position && r.completed_laps == then.completed_laps && !r.excluded &&
           !r.excluded_second && o.age_ms < kFreshReadingMs && r.session_time >= then.session_time;
}

// The periodic count and the high-water key survive this, so a break in continuity does not
// restart the reminder's lap count.
void reseat(PositionCallState& state, const PositionObservation& o) {
    clear_position_state(state);
    remember_position_reading(state, o);
}

bool purpose_disabled(const CalloutSettings& settings, PositionPurpose purpose) {
    return purpose == PositionPurpose::changed ? settings.disabled_position_purposes.changed
                                               : settings.disabled_position_purposes.periodic;
}

}  // namespace

void clear_position_state(PositionCallState& state) {
    state.pending.reset();
    state.stored.reset();
    state.held.reset();
    state.timer.reset();
    state.first_flag_latch = false;
}

void remember_position_reading(PositionCallState& state, const PositionObservation& o) {
    state.stored = o;
    state.held = o.reading.excluded ? std::nullopt : std::optional(o.reading.class_position);
    state.first_flag_latch = o.reading.excluded;
    // The mark only rises, which lets a later tick recognise a reading from an earlier session or
    // lap.
    if (!state.high_water || key_of(o) > *state.high_water) state.high_water = key_of(o);
}

void extend_position_validity(PositionChange& pending, std::uint64_t now_ms, const PositionObservation& o) {
    const std::uint64_t limit = add_ms(pending.valid_from_ms, kPositionLifeMs);
    if (pending.current && continues(*pending.current, o)) {
        // With a change at 10000 and a reading taken at 11950, the window runs to 12150; the limit
        // of 18000 holds however many readings follow.
        pending.valid_until_ms = std::min(limit, add_ms(reading_time_ms(now_ms, o), kFreshReadingMs));
    } else {
        // The end is exclusive, so setting it to now closes the window at once; the minimum keeps
        // an already lapsed window from being reopened here.
        pending.valid_until_ms = std::min(pending.valid_until_ms, now_ms);
    }
}

bool position_change_valid(const PositionCallState& state, const PositionChange& payload, std::uint64_t now_ms) {
    // A newer call-out replaces the pending one, so the id comparison makes an older payload
    // invalid even if its own time has not run out.
    return state.pending && state.pending->id == payload.id && state.pending->valid_from_ms <= now_ms &&
           now_ms < state.pending->valid_until_ms;
}

void raise_position_change(PositionCallState& state, std::uint64_t now_ms, const PositionObservation& o,
                           std::uint64_t event_age_ms, PositionPurpose purpose, const TriggerContext& context,
                           const CalloutSettings& settings, std::vector<CalloutCandidate>& out) {
    // Dropped before the checks, so a call-out refused below still withdraws the one before it.
    state.pending.reset();
    if (event_age_ms >= kPositionLifeMs || o.reading.excluded || o.reading.excluded_second ||
        purpose_disabled(settings, purpose) || !gap_kind_allowed(settings, kind_byte(CalloutKind::POSITION_CHANGE))) {
        return;
    }
    const auto id = next_call_id(position_ids);
    if (!id) return;
    auto previous = state.stored ? std::make_shared<const PositionReading>(state.stored->reading) : nullptr;
    PositionChange change{std::move(previous), std::make_shared<const PositionReading>(o.reading), *id,
                          now_ms > event_age_ms ? now_ms - event_age_ms : 0, 0};
    // The life counts from the event, not from now: at 20000 with an event 3000 ms old it ends at
    // 25000. A reading 50 ms old ends the window earlier, at 20150, until later readings extend
    // it.
    change.valid_until_ms = std::min(add_ms(now_ms, kPositionLifeMs - event_age_ms),
                                     add_ms(reading_time_ms(now_ms, o), kFreshReadingMs));
    // The state takes its copy first, because the next statement moves the payload away.
    state.pending = change;
    out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::POSITION_CHANGE), 3,
                                         fmt::format("p{}", *id), std::move(change)));
}

void run_position_calls(PositionCallState& state, std::uint64_t now_ms, const TriggerContext& context,
                        const CalloutSettings& settings, std::vector<CalloutCandidate>& out) {
    const std::optional<PositionObservation>& input = context.class_race.position;
    if (!input || !input->lap_list_covers_session || input->age_ms >= kFreshReadingMs ||
        input->reading.session_generation != context.identity.generation ||
        input->reading.session_counter != context.identity.counter || context.session_type != 2) {
        clear_position_state(state);
        return;
    }
    const PositionObservation& o = *input;
    const PositionReading& r = o.reading;
    // A reading behind the mark is stale, for example lap 11 after lap 12 of the same session. An
    // equal key passes, since many readings share one lap.
    if (state.high_water && key_of(o) < *state.high_water) {
        clear_position_state(state);
        return;
    }
    // Done before the comparisons below, so a repeated sample that returns early still updates the
    // window.
    if (state.pending) extend_position_validity(*state.pending, now_ms, o);
    if (!state.stored) {
        remember_position_reading(state, o);
        return;
    }
    const PositionObservation& stored = *state.stored;
    if (stored.lap_list != o.lap_list || stored.lap_list_index != o.lap_list_index) {
        reseat(state, o);
        return;
    }
    if (stored.session_marker != o.session_marker) {
        // Reseating drops the pending call-out, so it is set aside and put back if its window is
        // still open under the new marker.
        std::optional<PositionChange> kept = state.pending;
        reseat(state, o);
        if (kept && kept->valid_until_ms > now_ms) state.pending = kept;
        return;
    }

    // Only a reading that moves forward from the stored one brings news.
    const PositionReading& s = stored.reading;
    if (o.source != stored.source || r.session_time < s.session_time || r.sample_counter < s.sample_counter ||
        o.second_lap_counter < stored.second_lap_counter || r.completed_laps < s.completed_laps) {
        reseat(state, o);
        return;
    }
    // The stored reading stays as it is, so the next tick still compares with the last one that
    // moved forward.
    if (r.session_time == s.session_time || r.sample_counter == s.sample_counter) return;
    const bool lap_completed = r.completed_laps != s.completed_laps;
    const bool second_moved = o.second_lap_counter != stored.second_lap_counter;
    // Both lap counters must step together, by exactly one, and with a lap flag present. A jump
    // from lap 12 to 14 reseats the state.
    if (second_moved != lap_completed ||
        (lap_completed && (r.completed_laps != s.completed_laps + 1 ||
                           o.second_lap_counter != stored.second_lap_counter + 1 || o.lap_flag == LapFlag::absent))) {
        reseat(state, o);
        return;
    }

    // The held position, and a change that has lasted long enough.
    std::optional<std::uint64_t> changed_age;
    if (r.excluded || o.identity != stored.identity) {
        state.timer.reset();
        // An excluded reading holds no position. Once the exclusion ends with the identity
        // unchanged, the position therefore counts as new and has to last before it is said.
        state.held = r.excluded ? std::nullopt : std::optional(r.class_position);
    } else if (state.held != r.class_position) {
        // Each further change restarts the wait: going from 5 to 4 and then to 3 times only the 3,
        // and a return to 5 cancels it.
        if (!state.timer || state.timer->position != r.class_position) {
            state.timer = PositionTimer{r.session_time, r.class_position, o.change_stamp_us};
        }
        const bool lasted = r.session_time - state.timer->start_time >= kHoldS;
        const bool settled = o.change_stamp_us && r.stamp_us >= *o.change_stamp_us &&
                             r.stamp_us - *o.change_stamp_us >= kHoldUs;
        // Both clocks must agree: session time since the timer started, and the stamps since the
        // position last changed.
        if (lasted && settled) {
            state.held = r.class_position;
            state.timer.reset();
            // Age of the change in milliseconds: 3100000 us between the stamps and a reading 40 ms
            // old give 3140.
            changed_age = add_ms((r.stamp_us - *o.change_stamp_us) / 1000, o.age_ms);
        }
    } else {
        state.timer.reset();
    }

    // The reminder every third completed lap in the same position.
    if (r.class_position != s.class_position || o.identity[1] != stored.identity[1]) state.periodic_laps = 0;
    state.first_flag_latch = state.first_flag_latch || r.excluded;
    bool periodic_due = false;
    if (lap_completed) {
        // The count goes 0, 1, 2, and the third lap finds 2 and starts over. It starts over even
        // when an exclusion or the lap flag suppresses the reminder, so the next chance is three
        // laps later.
        if (state.periodic_laps >= kPeriodicLaps) {
            state.periodic_laps = 0;
            periodic_due = !state.first_flag_latch && o.lap_flag != LapFlag::set && !r.excluded_second;
        } else {
            ++state.periodic_laps;
        }
        // The latch gathers exclusions over a whole lap; the new lap begins with this reading's
        // own state.
        state.first_flag_latch = r.excluded;
    }

    // A confirmed change takes precedence over a reminder on the same tick, and a change still
    // being timed holds the reminder back.
    if (changed_age) {
        raise_position_change(state, now_ms, o, *changed_age, PositionPurpose::changed, context, settings, out);
    } else if (periodic_due && !state.timer && o.lap_event_age_ms) {
        raise_position_change(state, now_ms, o, *o.lap_event_age_ms, PositionPurpose::periodic, context, settings, out);
    }
    // Stored only now, because raising a call-out reads the old value as the previous position.
    state.stored = o;
    // The mark is present here: it is set together with the first stored reading, and clearing the
    // state leaves it.
    if (key_of(o) > *state.high_water) state.high_water = key_of(o);
}

void PositionChangeTriggers::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                      const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    run_position_calls(state, now_ms, context, scheduler.settings, out);
}

}  // namespace zv::callouts
