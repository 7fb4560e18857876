/*
 * Raises the pit lane call-outs for the limiter, speeding, the entry recap and service requests,
 * each from its own family. On evaluation a family compares the newest reading in the context with
 * what it kept from earlier ones, and pushes a candidate when something becomes due. That state
 * stays in TriggerState, where the free functions look it up by TriggerFamilyId to tell whether an
 * earlier payload still applies and until when; an empty slot counts as nothing raised. The
 * limiter and speeding families also forget their progress when readings break off, so durations
 * are not counted across a gap.
 */
#include "callouts/pit_lane_triggers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>

#include "callouts/call_ids.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_status.hpp"
#include "callouts/scheduler.hpp"

namespace zv::callouts {

// ---- Pit limiter ----

namespace {
// Serves both as the life of one reading and as the longest gap allowed between two evaluations.
constexpr std::uint64_t kLimiterFreshMs = 200;
constexpr std::uint64_t kReminderLifeMs = 8'000;

bool same_limiter_subject(const LimiterObservation& a, const LimiterObservation& b) {
    return a.identity == b.identity && a.subject == b.subject && a.subject_generation == b.subject_generation;
}

bool reminder_enabled(const readout::LimiterReminders& switches, LimiterReminderState state) {
    switch (state) {
    case LimiterReminderState::off_in_lane: return switches.initial_off;
    case LimiterReminderState::switched_off: return switches.dropped;
    case LimiterReminderState::on_after_exit: return switches.still_on_after_exit;
    }
    // Reached only by a value outside the enumerators, which then counts as switched off.
    return false;
}

std::atomic<std::uint64_t> g_limiter_reminders{0};
}  // namespace

std::optional<std::uint64_t> next_limiter_reminder_number() { return next_call_id(g_limiter_reminders); }

// The alive flag is shared with the payload that was handed out, so clearing it here withdraws a
// reminder that has already left the family.
void PitLimiterFamily::drop_raised() {
    if (last_raised && last_raised->payload.alive) last_raised->payload.alive->store(false);
    last_raised.reset();
}

// Keeps last_usable, so that evaluate can still notice a change of subject after a break in the
// readings.
void PitLimiterFamily::clear() {
    current_visit.reset();
    reminder_given = false;
    drop_announced = false;
    subject.reset();
    drop_raised();
    seen_engaged = false;
    valid_until_ms.reset();
    pending_exit.reset();
}

void PitLimiterFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    const std::optional<std::uint64_t> evaluated_before = std::exchange(last_evaluated_ms, now_ms);
    const std::optional<LimiterObservation>& seen = context.flag_pit.pit.limiter;
    if (!seen) {
        clear();
        return;
    }
    const LimiterObservation& obs = *seen;
    // Visit and exit numbers mean something only within one subject and generation, so what was
    // noted for the previous one must not suppress or trigger a reminder for this one.
    if (last_usable && !same_limiter_subject(*last_usable, obs)) {
        current_visit.reset();
        reminder_given = false;
        drop_announced = false;
        last_exit.reset();
    }
    last_usable = obs;
    if (!obs.current()) {
        clear();
        return;
    }
    // After more than 200 ms without an evaluation, a change of the limiter may have gone unseen,
    // so the comparison with the previous reading starts afresh.
    if ((subject && subject->subject != obs.subject) ||
        (evaluated_before && elapsed_ms(now_ms, *evaluated_before) > kLimiterFreshMs)) {
        clear();
    }
    const std::uint64_t fresh_until = age_adjusted(now_ms, kLimiterFreshMs, obs.age_ms);
    // A repeated sequence can only shorten the limit, so the same reading delivered again and
    // again still expires. A new sequence gets a new limit.
    valid_until_ms = valid_until_ms && subject && subject->sequence == obs.sequence
                         ? std::min(*valid_until_ms, fresh_until)
                         : fresh_until;
    if (now_ms >= *valid_until_ms) {
        clear();
        return;
    }
    const readout::LimiterReminders& switches = scheduler.settings.limiter_reminders;
    if (last_raised) {
        const Raised& r = *last_raised;
        // A reminder lasts only while its reason does: after the exit, while the limiter is still
        // engaged outside the lane for that exit; in the lane, while it is off during the same
        // visit.
        const bool applies = r.state == LimiterReminderState::on_after_exit
                                 ? obs.engaged && !obs.in_lane && obs.exit && obs.exit->exit == r.exit
                                 : obs.in_lane && !obs.engaged && obs.visit == r.visit;
        if (now_ms >= r.deadline_ms || !reminder_enabled(switches, r.state) || !applies) drop_raised();
    }
    if (!obs.exit && pending_exit) last_exit = std::exchange(pending_exit, std::nullopt)->exit;

    if (subject) {
        // Sequence and time may not run backwards, and at most 0.5 s may lie between two readings.
        // Otherwise the earlier reading says nothing about a change seen now.
        const bool continues = same_limiter_subject(*subject, obs) && obs.sequence >= subject->sequence &&
                               obs.time_s >= subject->time_s && obs.time_s - subject->time_s <= 0.5;
        if (continues && obs.sequence == subject->sequence && obs.engaged == subject->engaged &&
            obs.in_lane == subject->in_lane) {
            return;  // the same reading again
        }
        // This also covers the same sequence with different contents and a new sequence whose time
        // stands still. clear() removes subject, so no transition is derived from such a pair.
        if (!continues || obs.sequence == subject->sequence || obs.time_s <= subject->time_s) clear();
    }

    std::optional<LimiterReminderState> due;
    std::uint64_t reference_ms = now_ms;
    // Neither lane reminder is raised until the limiter has been seen engaged since the last
    // clear().
    if (obs.engaged) seen_engaged = true;
    // Has to come before the check for a drop, which compares the previous reading's visit with
    // current_visit; that way an engaged reading from an earlier visit does not count as a drop in
    // this one.
    if (obs.in_lane && obs.visit && obs.visit != current_visit) {
        current_visit = obs.visit;
        reminder_given = false;
        drop_announced = false;
    }
    if (obs.in_lane && !obs.engaged && seen_engaged) {
        // Engaged in the previous reading and off in this one, within one visit. Setting
        // reminder_given as well keeps the reminder for a limiter that is off from following for
        // the same visit.
        if (subject && subject->in_lane && subject->engaged && subject->visit == current_visit && !drop_announced) {
            drop_announced = true;
            reminder_given = true;
            due = LimiterReminderState::switched_off;
        } else if (obs.time_in_lane_ms >= 2'000 && !reminder_given) {
            reminder_given = true;
            // Dates the reminder back to when the two seconds were reached: at 50000 with 2300 ms
            // in the lane the reference is 49700, and the reminder ends at 57700.
            reference_ms = elapsed_ms(now_ms, obs.time_in_lane_ms - 2'000);
            due = LimiterReminderState::off_in_lane;
        }
    }
    if (obs.exit && !obs.in_lane) {
        // An exit is followed up only if the limiter was engaged in the last lane reading and
        // still is in the first one outside. The exit moment is reckoned back from since_exit_ms,
        // so a late reading does not delay the reminder.
        if (subject && subject->in_lane && subject->engaged && subject->visit == obs.exit->visit && obs.engaged) {
            pending_exit = PendingExit{obs.exit->visit, obs.exit->exit, elapsed_ms(now_ms, obs.exit->since_exit_ms)};
        }
        // For an exit at 10000 the reminder is due from 11500, and as its life counts from the
        // exit it ends at 18000. Resetting pending_exit makes it a single reminder per exit.
        if (pending_exit && pending_exit->exit == obs.exit->exit && obs.engaged &&
            elapsed_ms(now_ms, pending_exit->exit_moment_ms) >= 1'500) {
            reference_ms = pending_exit->exit_moment_ms;
            due = LimiterReminderState::on_after_exit;
            last_exit = pending_exit->exit;
            pending_exit.reset();
        }
    }
    // Must come after the checks above, which need the previous reading to recognise a change.
    subject = obs;

    // The marks for the visit are already set here, so a reminder that is switched off or too late
    // is used up and not made good later.
    if (!due || !reminder_enabled(switches, *due) || now_ms >= add_ms(reference_ms, kReminderLifeMs)) return;
    // Withdraws the earlier reminder first, so that at most one is alive at a time.
    drop_raised();
    const std::optional<std::uint64_t> number = next_limiter_reminder_number();
    if (!number) return;
    const std::uint64_t deadline = add_ms(reference_ms, kReminderLifeMs);
    PitLimiter payload{static_cast<std::uint8_t>(*due),
                       static_cast<std::uint8_t>(*due == LimiterReminderState::on_after_exit ? 1 : 0),
                       *number,
                       reference_ms,
                       deadline,
                       context.flag_pit.pit.lap_epoch,
                       std::make_shared<const LimiterObservation>(obs),
                       std::make_shared<std::atomic<bool>>(true)};
    // The stored copy shares the alive flag with the payload pushed below, which lets
    // drop_raised() reach it.
    last_raised = Raised{payload, *due, deadline, obs.visit, obs.exit ? obs.exit->exit : 0};
    out.push_back(make_callout_candidate(context, kind::pit_limiter, 1, fmt::format("lim{}", *number),
                                         std::move(payload)));
}

bool limiter_reminder_current(const TriggerState& state, const PitLimiter& payload) {
    const auto* family = family_slot<PitLimiterFamily>(state, TriggerFamilyId::pit_limiter);
    // Compares the flag's pointer rather than the contents, so only the reminder raised last can
    // pass. A payload without a flag is not current.
    return family != nullptr && family->last_raised && family->last_raised->payload.alive == payload.alive &&
           payload.alive && payload.alive->load();
}

// ---- Pit speeding ----

namespace {
// Each span is kept in both clocks, milliseconds of evaluation and seconds of the reading, and
// both have to pass. A stalled reading or a burst of old ones therefore does not satisfy it alone.
constexpr std::uint64_t kOverForMs = 1'500;
constexpr double kOverForS = 1.5;
constexpr std::uint64_t kUnderForMs = 500;
constexpr double kUnderForS = 0.5;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Written so that a NaN or infinite value fails, since such a value would make the later
// comparisons with the limit meaningless.
bool speeding_usable(const SpeedingBlock& b) {
    return finite_non_negative(b.speed) && finite_non_negative(b.time_s) && std::isfinite(b.limit) && b.limit > 0.0 &&
           b.order_first >= b.order_second && b.age_count >= 1 && b.age_count <= 200;
}

// Time has to advance strictly, by at most 0.5 s. A changed limit or source also breaks the run,
// because time over one limit says nothing about another.
bool speeding_continues(const SpeedingBlock& before, const SpeedingBlock& now) {
    return before.identity == now.identity && before.limit == now.limit && before.source == now.source &&
           now.time_s > before.time_s && now.time_s - before.time_s <= 0.5;
}
}  // namespace

bool speeding_reading_plausible(const SpeedingBlock& b) {
    return speeding_usable(b) && b.speed > b.limit && b.speed > 0.0;
}

// The episode number stays, so the next episode gets a number of its own.
void PitSpeedingFamily::forget_episode() {
    over_since.reset();
    under_since.reset();
    state = State::none;
    episode_open = false;
}

void PitSpeedingFamily::clear_live() {
    // The episode numbers go on: a quiet keeps the session's dedupe keys.
    const std::uint64_t numbered = episode;
    *this = PitSpeedingFamily{};
    episode = numbered;
}

void PitSpeedingFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                 std::vector<CalloutCandidate>& out) {
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const std::optional<SpeedingBlock>& block = context.flag_pit.pit.speeding;
    // Being outside the lane, an unusable reading or held call-outs end the episode, and the time
    // over the limit then has to build up again from zero.
    if (context.track_location != 1 || !block || context.callouts_held || !speeding_usable(*block)) {
        previous.reset();
        forget_episode();
        return;
    }
    if (previous && (stale || !speeding_continues(*previous, *block))) forget_episode();
    previous = *block;

    if (block->speed > block->limit) {
        under_since.reset();
        if (!over_since) over_since = Since{now_ms, block->time_s};
        if (state == State::raised && now_ms >= not_before_ms) state = State::none;
        if (now_ms >= expires_ms) state = State::none;
        // One call-out per episode: episode_open stays set while the speed remains over the limit,
        // so expiry of the first call-out does not bring a second.
        if (!episode_open && elapsed_ms(now_ms, over_since->at_ms) >= kOverForMs &&
            block->time_s - over_since->time_s >= kOverForS) {
            bump(episode);
            episode_open = true;
            state = State::raised;
            not_before_ms = add_ms(now_ms, 500);
            expires_ms = add_ms(now_ms, 4'000);
            out.push_back(make_callout_candidate(context, kind::pit_speeding, 2, fmt::format("speed{}", episode),
                                                 PitSpeeding{episode}));
        }
        return;
    }
    over_since.reset();
    state = State::none;
    // A dip does not close the episode at once. After 0.3 s under the limit it is still open and
    // speeding again raises nothing; after 0.5 s in both clocks the next excess can open a new
    // one.
    if (!under_since) under_since = Since{now_ms, block->time_s};
    if (elapsed_ms(now_ms, under_since->at_ms) >= kUnderForMs && block->time_s - under_since->time_s >= kUnderForS) {
        episode_open = false;
    }
}

std::optional<std::uint64_t> speeding_deadline(const TriggerState& state) {
    const auto* family = family_slot<PitSpeedingFamily>(state, TriggerFamilyId::pit_speeding);
    if (family == nullptr || !family->episode_open) return std::nullopt;
    return family->expires_ms;
}

bool speeding_holds(const TriggerState& state, const PitSpeeding& payload) {
    const auto* family = family_slot<PitSpeedingFamily>(state, TriggerFamilyId::pit_speeding);
    // Judged by the latest reading, so the call-out stops holding as soon as the speed is back at
    // the limit, even while the episode is still open.
    return family != nullptr && family->episode_open && family->episode == payload.episode && family->previous &&
           speeding_reading_plausible(*family->previous);
}

bool speeding_confirmed(const TriggerState& state, const PitSpeeding& payload, std::uint64_t now_ms) {
    if (!speeding_holds(state, payload)) return false;
    const auto* family = family_slot<PitSpeedingFamily>(state, TriggerFamilyId::pit_speeding);
    // speeding_holds has already established that the family exists. Once announced, the same
    // episode is not confirmed again before it expires.
    return family->state != PitSpeedingFamily::State::announced && now_ms < family->expires_ms;
}

void book_speeding_delivered(TriggerState& state, const PitSpeeding& payload) {
    auto* family = family_slot<PitSpeedingFamily>(state, TriggerFamilyId::pit_speeding);
    if (family != nullptr && family->episode_open && family->episode == payload.episode) {
        family->state = PitSpeedingFamily::State::announced;
    }
}

// ---- Pit entry recap ----

void PitEntryRecapFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                   std::vector<CalloutCandidate>& out) {
    const std::optional<PitEntryRecord>& record = context.flag_pit.pit.entry;
    // Only the pending recap is dropped. If the same entry is seen again before raise_by_ms, it
    // gets a new recap under a new counter.
    if (context.track_location != 1 || !record || record->second_sequence < record->entry_sequence) {
        pending.reset();
        return;
    }
    const std::uint64_t raise_by = age_adjusted(now_ms, 4'000, record->age_ms);
    const std::uint64_t valid_until = age_adjusted(now_ms, 20'000, record->age_ms);
    if (last_entry_sequence != record->entry_sequence) {
        last_entry_sequence = record->entry_sequence;
        snapshot.reset();
        pending.reset();
        window_open = true;
        raise_by_ms = raise_by;
        valid_until_ms = valid_until;
    } else {
        // Records of the same entry can bring both limits forward but not push them back.
        raise_by_ms = std::min(raise_by_ms, raise_by);
        valid_until_ms = std::min(valid_until_ms, valid_until);
    }
    if (!window_open) return;
    if (now_ms >= valid_until_ms) {
        // Stays closed until another entry sequence arrives, even if the old record keeps coming.
        window_open = false;
        pending.reset();
        return;
    }
    // A changed request makes the recap out of date; within the first
    // seconds a new one is raised.
    if (snapshot != record->requested) pending.reset();
    if (now_ms >= raise_by_ms) {
        pending.reset();
    } else if (!pending) {
        // The counter tells successive recaps of one entry apart: for entry 31, a changed request
        // turns "31n4" into "31n5", and the earlier payload no longer matches pending.
        bump(counter);
        pending = counter;
        snapshot = record->requested;
        out.push_back(make_callout_candidate(context, kind::pit_entry_recap, 2,
                                             fmt::format("{}n{}", record->entry_sequence, counter),
                                             PitEntryRecap{record->requested, record->entry_sequence, counter}));
    }
}

std::optional<std::uint64_t> pit_entry_recap_deadline(const TriggerState& state) {
    const auto* family = family_slot<PitEntryRecapFamily>(state, TriggerFamilyId::pit_entry_recap);
    if (family == nullptr || !family->window_open) return std::nullopt;
    return family->valid_until_ms;
}

bool pit_entry_holds(const TriggerState& state, const PitEntryRecap& payload) {
    const auto* family = family_slot<PitEntryRecapFamily>(state, TriggerFamilyId::pit_entry_recap);
    return family != nullptr && family->window_open && family->last_entry_sequence == payload.entry_sequence &&
           family->pending == payload.occurrence && family->snapshot == payload.requested;
}

// ---- Pit service requests ----

namespace {
constexpr std::uint64_t kRequestFreshMs = 8'000;

// The mask keeps the index within the four slots, but values above 3 wrap: 5 lands in slot 1.
// pit_request_holds therefore compares the change itself as well.
std::size_t request_slot(PitRequestChange change) { return static_cast<std::size_t>(change) & 3U; }
}  // namespace

void PitServiceRequestFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                       std::vector<CalloutCandidate>& out) {
    std::array<std::optional<PitServiceRequest>, 4> seen{};
    for (const PitServiceRequestRow& row : context.flag_pit.pit.requests) {
        if (row.freshness_ms == 0 || !row.request) continue;
        const PitServiceRequest& request = *row.request;
        const std::size_t i = request_slot(request.change);
        // A row may shorten the eight seconds but not extend them: 3000 stays 3000, 12000 becomes
        // 8000.
        const std::uint64_t deadline = add_ms(now_ms, std::min(row.freshness_ms, kRequestFreshMs));
        std::optional<Slot>& slot = slots[i];
        if (slot && slot->request.version == request.version) {
            // The same request seen again: it keeps its first freshness.
            slot->request = request;
            slot->deadline_ms = std::min(slot->deadline_ms, deadline);
        } else if (!slot || slot->request.version < request.version) {
            slot = Slot{request, deadline};
        }
        // An older version than the one in the slot ends here, as does a request past its
        // deadline, so neither is announced nor listed in current.
        if (slot->request != request || now_ms >= slot->deadline_ms) continue;
        seen[i] = request;
        // Each version is announced once per slot, however often its row comes back.
        if (request.version > announced[i]) {
            announced[i] = request.version;
            out.push_back(make_callout_candidate(context, kind::pit_service_requests, 2,
                                                 fmt::format("request{}", request.version), request));
        }
    }
    current = std::move(seen);
}

bool pit_request_holds(const TriggerState& state, const PitServiceRequest& payload) {
    const auto* family = family_slot<PitServiceRequestFamily>(state, TriggerFamilyId::pit_service_requests);
    if (family == nullptr) return false;
    const std::optional<PitServiceRequestFamily::Slot>& slot = family->slots[request_slot(payload.change)];
    // Version is left out on purpose of the comparison: a newer request with the same generation
    // and values still bears out a call-out raised for the earlier one.
    if (!slot || slot->request.change != payload.change || slot->request.generation != payload.generation) return false;
    const PitServiceRequest& held = slot->request;
    if (payload.change == PitRequestChange::compound) {
        return held.compound == payload.compound && held.compound_id == payload.compound_id &&
               held.value == payload.value;
    }
    return held.value == payload.value;
}

std::optional<std::uint64_t> pit_request_deadline(const TriggerState& state, const PitServiceRequest& payload) {
    if (!pit_request_holds(state, payload)) return std::nullopt;
    const auto* family = family_slot<PitServiceRequestFamily>(state, TriggerFamilyId::pit_service_requests);
    // Family and slot exist here, since pit_request_holds returned true. Whether the deadline has
    // passed is left to the caller.
    return family->slots[request_slot(payload.change)]->deadline_ms;
}

// ---- Slots ----

void install_pit_lane_triggers(TriggerState& state) {
    // Each id has to be paired with the type that the lookups name for it, as pit_exit_recap is
    // with PitExitFamily.
    put_family(state, TriggerFamilyId::pit_service_status, std::make_unique<PitServiceStatusFamily>());
    put_family(state, TriggerFamilyId::pit_limiter, std::make_unique<PitLimiterFamily>());
    put_family(state, TriggerFamilyId::pit_speeding, std::make_unique<PitSpeedingFamily>());
    put_family(state, TriggerFamilyId::pit_entry_recap, std::make_unique<PitEntryRecapFamily>());
    put_family(state, TriggerFamilyId::pit_exit_recap, std::make_unique<PitExitFamily>());
    put_family(state, TriggerFamilyId::pit_service_requests, std::make_unique<PitServiceRequestFamily>());
}

}  // namespace zv::callouts
