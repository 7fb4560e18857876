/*
 * Turns the simulator's flag words and the driver's own flags into call-out candidates, mostly on
 * the tick where a flag goes up. Each family keeps the last block it saw and drops that memory
 * when its data breaks off, so that old and new data are not compared; the driver flags keep
 * theirs through a gap. Besides raising a candidate, most families record which numbered event is
 * current. The functions at the end read those records to tell whether a call-out is still true,
 * and `book_flag_spoken` reports back that a furled warning was delivered.
 */
#include "callouts/flag_triggers.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "callouts/family_slot.hpp"
#include "callouts/scheduler.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint8_t k(CalloutKind kind) { return kind_byte(kind); }

// The number goes into the candidate as `n7` for 7, which tells repeated events of one kind apart.
void raise(std::vector<CalloutCandidate>& out, const TriggerContext& context, CalloutKind kind, std::uint8_t urgency,
           std::uint64_t number, CalloutPayload payload) {
    out.push_back(make_callout_candidate(context, k(kind), urgency, fmt::format("n{}", number), std::move(payload)));
}

bool rising(bool now, bool before) { return now && !before; }

}  // namespace

// ---- Debris and furled ----

void DebrisAndFurledFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                     std::vector<CalloutCandidate>& out) {
    // The debris flag is called on its rising edge. The furled flag is followed as an episode that
    // goes from none to started and, through `book_flag_spoken`, to delivered.
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const DebrisBlock& block = context.flag_pit.flags.debris;
    if (!block.furled) {
        episode_state = Episode::none;
        previous_debris = false;
        identity.reset();
        return;
    }
    // After this reset `previous_debris` is false, so a debris flag that is already up is called
    // on this very tick.
    if (stale || !identity || *identity != block.identity) {
        episode_state = Episode::none;
        previous_debris = false;
    }
    identity = block.identity;

    if (rising(block.debris, previous_debris)) {
        bump(debris_counter);
        raise(out, context, CalloutKind::FLAG_DEBRIS, 2, debris_counter, FlagDebris{});
    }
    previous_debris = block.debris;

    if (*block.furled) {
        // Both tests are needed: the resets above set the state to none but leave `episode_active`
        // as it was, and a flag held across them must begin a new episode with its own start time.
        if (episode_state != Episode::none && episode_active) {
            if (episode_announced) return;
        } else {
            bump(furled_counter);
            episode = furled_counter;
            episode_start_ms = now_ms;
            episode_active = true;
            episode_announced = false;
            episode_state = Episode::started;
        }
        // The flag has to stay up for a second: an episode begun at 5000 is silent at 5990 and
        // called at 6000. `episode_announced` then ends the later ticks early.
        if (elapsed_ms(now_ms, episode_start_ms) >= 1'000) {
            episode_announced = true;
            raise(out, context, CalloutKind::FLAG_FURLED, 2, episode, FlagFurled{episode});
        }
        return;
    }
    if (episode_state != Episode::none && episode_active) {
        // The state stays `delivered` after the end, because `flag_warning_holds` looks for it
        // when it checks the cleared call-out.
        episode_active = false;
        // A furled flag whose call-out was never delivered ends silently.
        if (episode_state == Episode::delivered) {
            raise(out, context, CalloutKind::FLAG_FURLED_CLEARED, 3, episode, FlagFurledCleared{episode});
        }
    }
}

// ---- Crossed, ten to go, five to go ----

void FlagSignalFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const FlagSignalBlock& block = context.flag_pit.flags.signals;
    const bool applicable = context.session_type == 2 && block.present && !context.callouts_held;
    // Without a snapshot of the same session there is no edge to judge, so all three signals are
    // disarmed. The snapshot stored at the end of the first applicable tick ends this.
    if (!applicable || stale || !previous || previous->identity != block.identity) {
        previous.reset();
        armed = {};
        pending = {};
    }
    if (!applicable) return;

    static constexpr std::array<std::uint32_t, 3> bits{session_flag::crossed, session_flag::ten_to_go,
                                                       session_flag::five_to_go};
    static constexpr std::array<CalloutKind, 3> kinds{CalloutKind::FLAG_CROSSED, CalloutKind::TEN_TO_GO,
                                                      CalloutKind::FIVE_TO_GO};
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // A kind that is switched off is disarmed, so after it is allowed again it spends one tick
        // arming and does not call a signal that was already up.
        if (!flags_kind_allowed(scheduler.settings, k(kinds[i]))) {
            armed[i] = false;
            pending[i].reset();
            continue;
        }
        // The first allowed tick only arms, so a signal already up is not called.
        if (!armed[i]) {
            armed[i] = true;
            pending[i].reset();
            continue;
        }
        if ((block.flags & bits[i]) == 0) {
            // Once the bit falls the pending number goes, and `flag_signal_pending` no longer
            // confirms the call-out.
            pending[i].reset();
        } else if (previous && (previous->flags & bits[i]) == 0) {
            // The payload carries the index beside the number, because `flag_signal_pending` uses
            // it to find the entry. Flags going from 0 to 0x80 raise index 0, so the order of
            // `bits`, `kinds` and `pending` must agree.
            bump(counter);
            pending[i] = counter;
            raise(out, context, kinds[i], 2, counter, FlagSignal{counter, static_cast<std::uint8_t>(i)});
        }
    }
    // Stored on arming ticks too; a bit that was up while arming is then no rising edge on the
    // next tick.
    previous = Snapshot{block.identity, block.flags, block.second};
}

// ---- Caution cleared ----

namespace {
constexpr std::uint32_t kCautionAny =
    session_flag::yellow | session_flag::yellow_waving | session_flag::caution | session_flag::caution_waving;
constexpr std::uint32_t kFullCourse = session_flag::caution | session_flag::caution_waving;
// Measured in session time, not in the tick's clock.
constexpr std::uint64_t kGreenAfterMs = 3'000;
}  // namespace

// The episode counter is left alone, so an episode opened after a reset does not reuse an old
// number.
void CautionFamily::forget() {
    previous.reset();
    open_episode.reset();
    clear_since_ms.reset();
    announced = Scope::none;
    full_course_seen = false;
}

void CautionFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                             std::vector<CalloutCandidate>& out) {
    // Opens an episode when a yellow or caution appears, waits until those flags are down, and
    // then calls green in one of two ways, depending on whether the episode included a full-course
    // caution.
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const CautionBlock& block = context.flag_pit.flags.caution;
    if (context.track_location != 0 || !block.present || context.callouts_held ||
        !green_flag_allowed(scheduler.settings)) {
        forget();
        return;
    }
    // Session time running backwards, a jump of more than 500 ms or a falling sample counter
    // breaks the sequence, and this block becomes the new baseline. The backwards test comes
    // before the subtraction, which would wrap in unsigned arithmetic.
    if (stale || (previous && (previous->identity != block.identity || previous->time_ms > block.time_ms ||
                               block.time_ms - previous->time_ms > 500 ||
                               block.sample_counter < previous->sample_counter))) {
        forget();
        previous = block;
        return;
    }
    const std::optional<CautionBlock> before = std::exchange(previous, block);
    // The first block has nothing to be compared with, and a repeated session time is no new
    // sample.
    if (!before || before->time_ms == block.time_ms) return;

    if ((block.flags & kCautionAny) != 0) {
        // A new yellow withdraws the announced green and restarts the clear time, but an open
        // episode goes on: yellow, one second clear, yellow is one episode.
        announced = Scope::none;
        clear_since_ms.reset();
        // Opens on the edge, so a caution already out in the first block opens no episode and its
        // end is not called.
        if ((before->flags & kCautionAny) == 0 && !open_episode) {
            bump(episode_counter);
            open_episode = episode_counter;
            full_course_seen = false;
        }
        if ((block.flags & kFullCourse) != 0) full_course_seen = true;
        return;
    }
    const bool green = (block.flags & session_flag::green) != 0;
    // A full-course green stands while the green flag is shown; a local one stands until the next
    // yellow or a reset.
    if (!green && announced == Scope::full_course) announced = Scope::none;
    if (!open_episode) return;
    // The clear time begins with the first clear block and is not moved by later ones.
    if (!clear_since_ms) clear_since_ms = block.time_ms;
    const std::uint64_t cleared = elapsed_ms(block.time_ms, *clear_since_ms);
    const std::uint64_t ep = *open_episode;
    // Closes the episode, so it is called once, and records its number and scope for
    // `green_still_announced`.
    const auto announce = [&](bool full_course) {
        announced_episode = ep;
        announced = full_course ? Scope::full_course : Scope::local;
        open_episode.reset();
        out.push_back(make_callout_candidate(context, k(CalloutKind::FLAG_GREEN), 3, fmt::format("clear{}", ep),
                                             FlagGreen{ep, full_course}));
    };
    // A local yellow is called clear after 3000 ms without yellow. After a full-course caution the
    // green flag itself has to rise within that time, in a session of type 2: with the flags down
    // at 60000, a green at 62000 is called, and at 63000 the episode closes.
    if (!full_course_seen) {
        if (cleared >= kGreenAfterMs) announce(false);
    } else if (cleared >= kGreenAfterMs) {
        // No green came while the flags were clear: the episode ends unspoken.
        open_episode.reset();
    } else if (green && (before->flags & session_flag::green) == 0 && context.session_type == 2) {
        announce(true);
    }
}

// ---- Start sequence ----

namespace {
constexpr std::uint32_t kStartLights = session_flag::start_ready | session_flag::start_set;
constexpr std::uint32_t kGoOrGreen = session_flag::start_go | session_flag::green;
// How long a start waits for the go light once the race state has begun.
constexpr std::uint64_t kGoWaitMs = 2'000;

// State 0 is invalid and does not count as before the start.
bool before_start(std::uint8_t state) { return state >= 1 && state <= 3; }
bool finished(std::uint8_t state) { return state == session_state::checkered || state == session_state::cool_down; }
}  // namespace

void StartSequenceFamily::reset_episode() {
    // A start that was waiting for its go light counts as done when the data breaks off, so a late
    // go is not called after the gap.
    if (go_deadline_ms) {
        go_deadline_ms.reset();
        start_done = true;
    }
    previous.reset();
    lights_seen = false;
    caution_seen = false;
    pending_ready.reset();
    pending_go.reset();
    pending_green_held.reset();
    pending_one_lap.reset();
}

void StartSequenceFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                   std::vector<CalloutCandidate>& out) {
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const StartBlock& block = context.flag_pit.flags.start;
    const bool applicable = block.present && !context.callouts_held && context.session_type == 2 &&
                            block.state <= session_state::cool_down && std::isfinite(block.time_s) &&
                            block.time_s >= 0.0;
    if (!applicable) {
        reset_episode();
        return;
    }
    // Returns without storing a snapshot, so the next block becomes the baseline and edges are
    // judged from the one after it.
    if (stale || (previous && !observation_continues(previous->identity, previous->time_s, block.identity,
                                                     block.time_s))) {
        reset_episode();
        // Joined mid-race: the start is behind us.
        if (block.state == session_state::racing) start_done = true;
        return;
    }
    const std::optional<Snapshot> before = std::exchange(previous, Snapshot{block.time_s, block.identity, block.flags,
                                                                            block.state});
    const std::uint32_t word = block.flags;
    const std::uint8_t state = block.state;
    // `caution_seen` marks a race that is under caution or has not had its restart yet. During
    // racing a caution wins over a green shown in the same word.
    if (state == session_state::racing) {
        if ((word & kFullCourse) != 0) {
            caution_seen = true;
        } else if ((word & kGoOrGreen) != 0) {
            caution_seen = false;
        }
    } else if (finished(state) || (word & kGoOrGreen) != 0) {
        caution_seen = false;
    }
    // With no earlier block the start cannot have been watched; if the race is already on, it
    // counts as done.
    if (!before) {
        if (state == session_state::racing) start_done = true;
        return;
    }
    const std::uint32_t was = before->flags;
    // Callers bump `counter` first, because the payload argument is built from it before this body
    // runs. The slot and the payload then hold the same number, which `start_sequence_holds`
    // compares.
    const auto raise_next = [&](CalloutKind kind, std::uint8_t urgency, std::optional<std::uint64_t>& slot,
                                CalloutPayload payload) {
        slot = counter;
        raise(out, context, kind, urgency, counter, std::move(payload));
    };

    // Tested first, so a go light that comes up on the tick of the deadline or later is not
    // called.
    if (go_deadline_ms && now_ms >= *go_deadline_ms) {
        start_done = true;
        lights_seen = false;
        go_deadline_ms.reset();
    } else if (!start_done) {
        // Taken from the previous block, so the lights must have been on before the race state
        // began.
        if (before_start(before->state) && (was & kStartLights) != 0) lights_seen = true;
        // `ready_announced` is not cleared by `reset_episode`, so a gap in the data does not bring
        // the ready call a second time.
        if (before_start(state) && !ready_announced && rising((word & session_flag::start_ready) != 0,
                                                              (was & session_flag::start_ready) != 0)) {
            ready_announced = true;
            bump(counter);
            raise_next(CalloutKind::START_READY, 1, pending_ready, StartReady{counter});
        }
        if (lights_seen && state == session_state::racing &&
            rising((word & session_flag::start_go) != 0, (was & session_flag::start_go) != 0)) {
            bump(counter);
            // The ready call is out of date once the go is given.
            pending_ready.reset();
            start_done = true;
            lights_seen = false;
            go_deadline_ms.reset();
            raise_next(CalloutKind::START_GO, 1, pending_go, StartGo{counter});
        }
    }
    if (state == session_state::racing && !start_done) {
        // Racing without the lights having been seen, or under a caution, means there is no start
        // left to call. Otherwise the go light gets 2000 ms: racing from 10000 sets the deadline
        // to 12000.
        if (!lights_seen || (word & kFullCourse) != 0) {
            start_done = true;
        } else if (!go_deadline_ms) {
            go_deadline_ms = add_ms(now_ms, kGoWaitMs);
        }
    }
    if (finished(state) || (word & kFullCourse) != 0) {
        // A caution or the end of the race cancels a start that is still waiting for its go light.
        if (go_deadline_ms) {
            go_deadline_ms.reset();
            start_done = true;
        }
        lights_seen = false;
    }

    // A restart's green held and one lap to green count only before the
    // start or after a caution.
    const bool considered = (before_start(state) && !start_done) || (state == session_state::racing && caution_seen);
    if (considered) {
        if (rising((word & session_flag::green_held) != 0, (was & session_flag::green_held) != 0)) {
            bump(counter);
            raise_next(CalloutKind::GREEN_HELD, 2, pending_green_held, GreenHeld{counter});
        }
        constexpr std::uint32_t kRestartBits = session_flag::one_lap_to_green | session_flag::green_held;
        // Green held takes precedence: one lap to green is called when its bit rises while green
        // held is down.
        if ((word & kRestartBits) == session_flag::one_lap_to_green && (was & session_flag::one_lap_to_green) == 0) {
            bump(counter);
            raise_next(CalloutKind::ONE_LAP_TO_GREEN, 2, pending_one_lap, OneLapToGreen{counter});
        }
    }
    // From here on, pending numbers whose signal has gone are dropped, so that call-outs not yet
    // spoken stop holding.
    if ((word & session_flag::start_ready) == 0 || start_done) pending_ready.reset();
    if ((word & session_flag::start_go) == 0 || state != session_state::racing) pending_go.reset();
    if ((word & session_flag::green_held) == 0 || !considered) pending_green_held.reset();
    if ((word & session_flag::one_lap_to_green) == 0 || !considered) pending_one_lap.reset();
    if (finished(state)) {
        pending_ready.reset();
        pending_go.reset();
        pending_green_held.reset();
        pending_one_lap.reset();
        lights_seen = false;
    }
}

// ---- Driver and race flags ----

void DriverFlagsFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                 const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    // A gap in the block keeps the previous values, so no edge is invented.
    if (!context.flag_pit.flags.driver) return;
    const DriverFlags& f = *context.flag_pit.flags.driver;
    // A reference, not a copy: `previous` must be assigned last, or the comparisons would see the
    // new values on both sides.
    const DriverFlags& was = previous;
    const auto edge = [&](bool now, bool before, std::uint32_t& counter, CalloutKind kind, std::uint8_t urgency,
                          CalloutPayload payload) {
        if (!rising(now, before)) return;
        bump(counter);
        raise(out, context, kind, urgency, counter, std::move(payload));
    };
    edge(f.black, was.black, black, CalloutKind::FLAG_BLACK, 1, FlagBlack{});
    edge(f.meatball, was.meatball, meatball, CalloutKind::FLAG_MEATBALL, 1, FlagMeatball{});
    edge(f.disqualified, was.disqualified, disqualified, CalloutKind::FLAG_DQ, 1, FlagDisqualified{});
    edge(f.red, was.red, red, CalloutKind::FLAG_RED, 1, FlagRed{});

    if (f.yellow || f.caution) {
        // A caution's own waving flag counts before the yellow's when both are shown.
        const bool waving = f.caution ? f.caution_waving : f.yellow_waving;
        const bool was_shown = was.yellow || was.caution;
        const bool was_waving = was.caution ? was.caution_waving : was.yellow_waving;
        // Called when a yellow or caution appears and again when it goes from still to waving. A
        // yellow that turns into a caution without that change is not called a second time.
        if (!was_shown || (waving && !was_waving)) {
            bump(yellow);
            raise(out, context, CalloutKind::FLAG_YELLOW, 2, yellow,
                  FlagYellow{open_caution_episode(scheduler.triggers), f.caution, waving});
        }
    }

    if (f.blue) {
        // A blue flag that stays up is repeated every 20 seconds: shown from 0, it is called at 0,
        // 20000 and 40000 given ticks at those times. Lowering it clears the timer, so the next
        // one is called at once.
        if (!was.blue || !last_blue_ms || elapsed_ms(now_ms, *last_blue_ms) >= 20'000) {
            bump(blue);
            last_blue_ms = now_ms;
            raise(out, context, CalloutKind::FLAG_BLUE, 2, blue, FlagBlue{});
        }
    } else {
        last_blue_ms.reset();
    }

    if (rising(f.white, was.white)) {
        CalloutCandidate white = make_callout_candidate(context, k(CalloutKind::FLAG_WHITE), 2, "n", FlagWhite{});
        // The key comes from the context's identity instead of a running number, so a second white
        // flag under the same identity carries the same key.
        white.key = last_lap_key(context);
        out.push_back(std::move(white));
    }
    edge(f.checkered, was.checkered, checkered, CalloutKind::FLAG_CHECKERED, 3, FlagCheckered{});
    previous = f;
}

// ---- The families' slots and the step's bookkeeping ----

void install_flag_triggers(TriggerState& state) {
    put_family(state, TriggerFamilyId::debris_and_furled, std::make_unique<DebrisAndFurledFamily>());
    put_family(state, TriggerFamilyId::crossed_and_to_go, std::make_unique<FlagSignalFamily>());
    put_family(state, TriggerFamilyId::caution_cleared, std::make_unique<CautionFamily>());
    put_family(state, TriggerFamilyId::start_sequence, std::make_unique<StartSequenceFamily>());
    put_family(state, TriggerFamilyId::driver_flags, std::make_unique<DriverFlagsFamily>());
}

std::optional<std::uint64_t> open_caution_episode(const TriggerState& state) {
    const auto* caution = family_slot<CautionFamily>(state, TriggerFamilyId::caution_cleared);
    // None as well when the slot is empty or holds a family of another type.
    return caution ? caution->open_episode : std::nullopt;
}

std::string last_lap_key(const TriggerContext& context) {
    // Generation 2 and counter 5 give `LASTLAP-g2c5-n`.
    return fmt::format("LASTLAP-g{}c{}-n", context.identity.generation, context.identity.counter);
}

void book_flag_spoken(TriggerState& state, const CalloutPayload& spoken) {
    const auto* furled = std::get_if<FlagFurled>(&spoken);
    auto* family = family_slot<DebrisAndFurledFamily>(state, TriggerFamilyId::debris_and_furled);
    if (furled == nullptr || family == nullptr) return;
    // Marks the episode as delivered if it is the one spoken and the flag is still out. If the
    // flag went in before the delivery was booked, the state stays `started`, and the end of the
    // episode is not called.
    if (family->episode_active && family->episode_announced && family->episode == furled->episode &&
        family->episode_state == DebrisAndFurledFamily::Episode::started) {
        family->episode_state = DebrisAndFurledFamily::Episode::delivered;
    }
}

bool flag_signal_pending(const TriggerState& state, const FlagSignal& signal) {
    const auto* family = family_slot<FlagSignalFamily>(state, TriggerFamilyId::crossed_and_to_go);
    // The index is checked before it is used. An empty entry equals no number, so a withdrawn
    // signal fails here.
    return family != nullptr && signal.signal < family->pending.size() &&
           family->pending[signal.signal] == signal.counter;
}

bool green_still_announced(const TriggerState& state, const FlagGreen& green) {
    const auto* family = family_slot<CautionFamily>(state, TriggerFamilyId::caution_cleared);
    if (family == nullptr || family->announced == CautionFamily::Scope::none) return false;
    // Scope and episode number must both match, so a green from an earlier episode does not pass
    // for the current one.
    const bool full_course = family->announced == CautionFamily::Scope::full_course;
    return full_course == green.full_course && family->announced_episode == green.episode;
}

bool start_sequence_holds(const TriggerState& state, const CalloutPayload& payload) {
    const auto* family = family_slot<StartSequenceFamily>(state, TriggerFamilyId::start_sequence);
    // Compares the number in the payload with the slot of its kind. A cleared slot, a newer number
    // or a missing family all give false.
    const auto names = [&](std::optional<std::uint64_t> StartSequenceFamily::*slot, std::uint64_t counter) {
        return family != nullptr && family->*slot == counter;
    };
    if (const auto* p = std::get_if<StartReady>(&payload)) return names(&StartSequenceFamily::pending_ready, p->counter);
    if (const auto* p = std::get_if<StartGo>(&payload)) return names(&StartSequenceFamily::pending_go, p->counter);
    if (const auto* p = std::get_if<GreenHeld>(&payload)) {
        return names(&StartSequenceFamily::pending_green_held, p->counter);
    }
    if (const auto* p = std::get_if<OneLapToGreen>(&payload)) {
        return names(&StartSequenceFamily::pending_one_lap, p->counter);
    }
    // Payloads of other kinds are not this family's to judge, so they pass.
    return true;
}

bool flag_warning_holds(const TriggerState& state, const CalloutPayload& payload) {
    const auto* furled = std::get_if<FlagFurled>(&payload);
    const auto* cleared = std::get_if<FlagFurledCleared>(&payload);
    if (furled == nullptr && cleared == nullptr) return true;
    const auto* family = family_slot<DebrisAndFurledFamily>(state, TriggerFamilyId::debris_and_furled);
    if (family == nullptr || family->episode_state == DebrisAndFurledFamily::Episode::none) return false;
    if (furled != nullptr) {
        // The warning holds while its own episode is active, so it lapses as soon as the flag is
        // withdrawn.
        return family->episode == furled->episode && family->episode_active && family->episode_announced;
    }
    // The end is called only of a warning that was said.
    return family->episode == cleared->episode && !family->episode_active &&
           family->episode_state == DebrisAndFurledFamily::Episode::delivered;
}

}  // namespace zv::callouts
