/*
 * Compares session readings with what earlier ones left behind and turns the changes worth saying
 * into call-out candidates about introductions, incidents, time, laps, fuel and the pit window.
 * Each topic is a family with its own memory, which install_session_fuel_families puts into a slot
 * of TriggerState, and evaluate appends to the caller's vector. Three families share one
 * StintBook: one feeds it track locations, one feeds it completed laps, and the pit window family
 * reads the result. The free functions at the end reach a family through its slot, to ask whether
 * a payload still holds or to book what became of it.
 */
#include "callouts/session_fuel_triggers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "callouts/call_ids.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/scheduler.hpp"
#include "callouts/triggers.hpp"
#include "live/counters.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint64_t kIntroductionLifetimeMs = 20'000;
constexpr std::uint64_t kIntroductionFreshMs = 200;
// These two bound the wait for a first call-out: nothing before 3 s of observation, usable
// conditions required until 10 s, and from then on an attempt with whatever is there.
constexpr std::uint64_t kIntroductionEarliestMs = 3'000;
constexpr std::uint64_t kIntroductionLatestWaitMs = 10'000;
constexpr std::uint64_t kIncidentQuietMs = 3'000;
constexpr std::uint64_t kIncidentExpiryMs = 8'000;
// Measured from the exit that last began a stint, so an exit exactly 5,000 ms later still belongs
// to that stint and one at 5,001 ms begins a new one.
constexpr std::uint64_t kRepeatedExitMs = 5'001;
constexpr std::uint64_t kHalfRaceWindowMs = 30'000;
constexpr std::uint64_t kFuelViewFreshMs = 200;

// Kinds 2, 4 and above take the race form; 0, 1 and 3 take the session form.
std::uint8_t start_conditions_kind(std::uint8_t session_kind) {
    return session_kind == 2 || session_kind > 3 ? kind_byte(CalloutKind::RACE_START_CONDITIONS)
                                                 : kind_byte(CalloutKind::SESSION_START_CONDITIONS);
}

// Folds every kind above 2 into 3, so the category handed to the setup name check stays within 0
// to 3.
std::uint8_t setup_category(std::uint8_t session_kind) { return session_kind <= 2 ? session_kind : 3; }

// One counter for the process, so that introduction keys never repeat.
std::atomic<std::uint64_t> g_introduction_number{0};

std::optional<std::uint64_t> next_introduction_number() { return next_call_id(g_introduction_number); }

// ---- Session and race start conditions ----

class IntroductionFamily final : public TriggerFamily {
public:
    // The session already seen stays, so a reset within it does not introduce it again.
    void start_over() override { state.episode.reset(); }
    // state.last survives here too, so readings of the same session find no episode and open none.
    void clear_live() override { state.episode.reset(); }

    // Public because introduction_state hands out a pointer to it. Phase 3, which evaluate waits
    // for, is not assigned in this class, so the holder of that pointer has to set it.
    IntroductionState state;

    // Runs the episode through its phases: 0 waits for a good moment to raise the first call-out,
    // 1 means it was raised, 3 asks for the second one, and 4 is the end. Expiry and the pending
    // record are checked before the phase, so nothing is raised from an episode that has lapsed.
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const IntroductionInputs& in = context.session.introduction;
        if (!in.observation) {
            state.episode.reset();
            return;
        }
        // A reading whose token was cleared no longer applies: its episode goes with it.
        if (!in.alive || !in.alive->load()) {
            state.episode.reset();
            return;
        }
        // Patterns are compiled again only when their texts differ. This has to come before the
        // steps below, since pending_still_holds and prepare_first dereference state.patterns
        // without a check.
        if (!state.patterns || state.patterns->texts != in.setup_name_patterns) {
            state.patterns = compile_setup_name_patterns(in.setup_name_patterns);
        }
        const ConditionsObservation& observation = *in.observation;
        // An unseen session opens an episode. A session already seen can only continue one, so
        // once its episode is gone it stays without an introduction.
        if (!state.last || !introduction_matches_session(*state.last, observation)) {
            // Returning before state.last is written keeps a late reading of an earlier session
            // from replacing the current session and its episode.
            if (state.last && observation.order < state.last->order) return;  // older than what was seen
            start_episode(now_ms, observation, in.alive);
        } else if (state.episode && !continue_episode(now_ms, observation, in.alive)) {
            state.episode.reset();
        }
        // Stored even when the episode has just been dropped; that is what marks the session as
        // seen.
        state.last = observation;
        if (!state.episode) return;
        IntroductionState::Episode& episode = *state.episode;
        // The world may have changed since the record was raised, for instance the setup was
        // renamed. Dropping the whole episode also cancels the second call-out.
        if (episode.pending && !pending_still_holds(episode, observation)) {
            state.episode.reset();
            return;
        }
        if (episode.phase == 0) {
            prepare_first(now_ms, context, episode, in, out);
        } else if (episode.phase == 3) {
            // Moving on before the attempt gives the second call-out a single try, whether or not
            // prepare_next finds anything to raise.
            episode.phase = 4;
            prepare_next(context, episode, out);
        }
    }

private:
    void start_episode(std::uint64_t now_ms, const ConditionsObservation& observation, const AliveToken& alive) {
        IntroductionState::Episode episode;
        episode.observation = observation;
        // The lifetime counts from the start of the observation, not from now: a session observed
        // for 5,000 ms when now is 100,000 is valid until 115,000.
        episode.valid_until_ms = add_ms(now_ms, elapsed_ms(kIntroductionLifetimeMs, observation.observed_for_ms));
        // The reading's age is taken off its 200 ms in the same way, so an age of 50 leaves 150
        // ms.
        episode.fresh_until_ms = add_ms(now_ms, elapsed_ms(kIntroductionFreshMs, observation.age_count));
        episode.alive = alive;
        state.episode = std::move(episode);
    }

    // Returns false when the episode must end: the reading carries another token, the lifetime is
    // over, or the same reading has been repeated past its freshness.
    bool continue_episode(std::uint64_t now_ms, const ConditionsObservation& observation, const AliveToken& alive) {
        IntroductionState::Episode& episode = *state.episode;
        if (alive != episode.alive) return false;
        // The minimum lets the deadline move earlier but not later. With 115,000 stored, a reading
        // at 101,000 observed for 5,500 ms would give 115,500, and 115,000 stays.
        episode.valid_until_ms =
            std::min(episode.valid_until_ms,
                     add_ms(now_ms, elapsed_ms(kIntroductionLifetimeMs, observation.observed_for_ms)));
        // A reading that moved on is fresh again; the same reading ages.
        if (!(observation == episode.observation)) {
            episode.fresh_until_ms = add_ms(now_ms, elapsed_ms(kIntroductionFreshMs, observation.age_count));
            episode.observation = observation;
        }
        return now_ms < episode.valid_until_ms && now_ms < episode.fresh_until_ms;
    }

    // Checks the raised record against the newest observation. A setup warning holds while the
    // current name still draws some warning; the other forms hold while their conditions match the
    // frame, and a record without conditions holds by default.
    bool pending_still_holds(const IntroductionState::Episode& episode,
                             const ConditionsObservation& observation) const {
        const IntroductionRecord& pending = *episode.pending;
        if (pending.form == IntroductionForm::setup_warning) {
            return setup_name_warning(observation.setup_name, setup_category(observation.snapshot.session_kind),
                                      *state.patterns)
                .has_value();
        }
        return !pending.conditions || conditions_match_frame(*pending.conditions, observation.conditions);
    }

    void prepare_first(std::uint64_t now_ms, const TriggerContext& context, IntroductionState::Episode& episode,
                       const IntroductionInputs& in, std::vector<CalloutCandidate>& out) {
        const ConditionsObservation& observation = episode.observation;
        // An observation of 2,900 ms waits. One of 5,000 ms goes ahead only with usable
        // conditions, and one of 10,000 ms goes ahead regardless, leaving it to
        // build_session_conditions to accept or refuse.
        if (observation.observed_for_ms < kIntroductionEarliestMs) return;
        if (observation.observed_for_ms < kIntroductionLatestWaitMs && !conditions_usable(observation.conditions)) {
            return;
        }
        const std::optional<readout::SessionConditions> conditions = build_session_conditions(observation.conditions);
        // A number is drawn only once conditions were built, so a value in number also guarantees
        // that conditions can be dereferenced below.
        const std::optional<std::uint64_t> number = conditions ? next_introduction_number() : std::nullopt;
        if (!number) {
            // Without conditions or a number the introduction is over for this session: evaluate
            // acts on phases 0 and 3 only, so no second call-out follows either.
            episode.phase = 4;
            return;
        }
        // Kept in the episode because prepare_next chooses between a warning and a follow-up by
        // it.
        episode.warning = setup_name_warning(observation.setup_name,
                                             setup_category(observation.snapshot.session_kind), *state.patterns);
        auto record = std::make_shared<IntroductionRecord>();
        record->snapshot = observation.snapshot;
        record->form = IntroductionForm::conditions;
        record->conditions = conditions;
        record->setup_name_suggests_other = episode.warning.has_value();
        record->lead_in = in.lead_in;
        // The lead-in must fit into what is left of the lifetime: with validity until 115,000 and
        // now at 103,000 that is 12,000 ms. The lead-in is stored in the record either way, and
        // this flag tells whether to use it.
        record->lead_in_used =
            in.lead_in && lead_in_fits(*in.lead_in, *conditions, elapsed_ms(episode.valid_until_ms, now_ms));
        record->session_generation = observation.snapshot.session_generation;
        record->session_counter = observation.snapshot.session_counter;
        // The episode and the candidate share one record, so the copy into pending must come
        // before the move in the raise call.
        episode.pending = record;
        episode.phase = 1;
        raise(context, start_conditions_kind(observation.snapshot.session_kind), *number, std::move(record), out);
    }

    // Raises the second call-out. A setup name warning found by prepare_first takes the place of
    // the follow-up on conditions, so a session gets one or the other.
    void prepare_next(const TriggerContext& context, IntroductionState::Episode& episode,
                      std::vector<CalloutCandidate>& out) {
        const ConditionsObservation& observation = episode.observation;
        auto record = std::make_shared<IntroductionRecord>();
        record->snapshot = observation.snapshot;
        record->session_generation = observation.snapshot.session_generation;
        record->session_counter = observation.snapshot.session_counter;
        std::uint8_t kind = kind_byte(CalloutKind::SETUP_NAME_WARNING);
        if (episode.warning) {
            record->form = IntroductionForm::setup_warning;
            record->setup_name_suggests_other = true;
        } else {
            // The record that was spoken is the better reference for what changed; the pending one
            // stands in when there is none. This is a bare pointer into a record the episode owns,
            // so it must not be used once pending is replaced below.
            const IntroductionRecord* first = episode.spoken ? episode.spoken.get() : episode.pending.get();
            if (first == nullptr || !first->conditions) return;
            record->form = IntroductionForm::follow_up;
            record->conditions = first->conditions;
            record->follow_up = build_conditions_follow_up(*first->conditions, observation.conditions);
            // No follow-up means there is nothing to add; leaving here draws no number.
            if (!record->follow_up) return;
            kind = start_conditions_kind(observation.snapshot.session_kind);
        }
        // The follow-up takes a number of its own: its kind may be the first call-out's.
        const std::optional<std::uint64_t> number = next_introduction_number();
        // Leaves pending as it was, so the episode still refers to the first record.
        if (!number) return;
        episode.pending = record;
        raise(context, kind, *number, std::move(record), out);
    }

    void raise(const TriggerContext& context, std::uint8_t kind, std::uint64_t number,
               std::shared_ptr<const IntroductionRecord> record, std::vector<CalloutCandidate>& out) const {
        // Reads the session text from state.episode, so an episode must be open when this is
        // called. The number at the end keeps two call-outs of one session and kind on different
        // keys.
        const std::string suffix = fmt::format("{}n{}", conditions_session_text(state.episode->observation), number);
        out.push_back(make_callout_candidate(context, kind, 3, suffix, Introduction{std::move(record)}));
    }
};

// ---- Personal incidents ----

class IncidentsFamily final : public TriggerFamily {
public:
    // Goes further than forget, which keeps counter_: here the numbering starts from zero again as
    // well.
    void start_over() override { *this = IncidentsFamily{}; }

    // Raises when the incident count grows between two continuous readings. Growth inside an open
    // episode is added up, so the payload carries both the increase since the episode began and
    // the total.
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        // Taken before any return below, so that evaluations ending early are seen by the
        // staleness check too.
        const bool stale = family_stale(last_evaluated_, now_ms);
        const std::optional<IncidentsObservation>& block = context.session.incidents;
        // An unusable reading or a hold clears the baseline as well. Incidents that happen
        // meanwhile are therefore not raised afterwards: the next good reading becomes the new
        // baseline.
        if (!block || !std::isfinite(block->time_s) || block->time_s < 0.0 || context.callouts_held) {
            forget();
            return;
        }
        // The first reading only sets the baseline, so a count of 4 already there on joining is
        // not announced.
        if (!previous_) {
            previous_ = *block;
            return;
        }
        // A gap, a different session or a falling count makes the difference meaningless. The
        // present block is not kept either, so the next reading is the baseline and the one after
        // it is the first that can raise.
        if (stale || !observation_continues(previous_->identity, previous_->time_s, block->identity, block->time_s) ||
            block->count < previous_->count) {
            forget();
            return;
        }
        // The old count has to be saved before previous_ is overwritten, as it becomes the base of
        // a new episode.
        const std::uint32_t before = previous_->count;
        previous_ = *block;
        // Both times are fixed when the episode opens. Closing comes before the growth check, so
        // an incident after the end opens a new episode with its own base.
        if (episode_ && (now_ms >= episode_->expires_ms || now_ms >= episode_->quiet_until_ms)) episode_.reset();
        if (block->count <= before) return;
        // The base is the count before the first incident. Going from 4 to 6 opens with base 4 and
        // reports an increase of 2; going on to 7 in the same episode reports 3, with a total of
        // 7.
        if (!episode_) episode_ = Episode{0, add_ms(now_ms, kIncidentQuietMs), add_ms(now_ms, kIncidentExpiryMs), before};
        // The new number makes holds fail for payloads raised earlier in the same episode, so an
        // outdated increase is no longer confirmed.
        live::bump(counter_);
        // A later incident in the episode is news again, said or not.
        episode_->number = counter_;
        episode_->latest = block->count;
        episode_->announced = false;
        out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PERSONAL_INCIDENTS), 2,
                                             fmt::format("incident{}", counter_),
                                             PersonalIncidents{counter_, block->count - episode_->base, block->count}));
    }

    std::optional<std::uint64_t> deadline_ms() const {
        return episode_ ? std::optional<std::uint64_t>(episode_->expires_ms) : std::nullopt;
    }

    // The open episode is the payload's: the same raise, total and increase.
    bool holds(const PersonalIncidents& payload) const {
        return episode_ && episode_->number == payload.episode && episode_->latest == payload.total &&
               episode_->latest - episode_->base == payload.increment;
    }
    // Stricter than holds: the payload must also be unannounced and before its expiry.
    bool confirmed(const PersonalIncidents& payload, std::uint64_t now_ms) const {
        return holds(payload) && !episode_->announced && now_ms < episode_->expires_ms;
    }
    // A payload from an earlier raise no longer matches and leaves the episode unannounced.
    void delivered(const PersonalIncidents& payload) {
        if (holds(payload)) episode_->announced = true;
    }

private:
    // evaluate fills the first four fields by position, so their order matters.
    struct Episode {
        std::uint64_t number = 0;
        std::uint64_t quiet_until_ms = 0;
        std::uint64_t expires_ms = 0;
        std::uint32_t base = 0;
        std::uint32_t latest = 0;
        bool announced = false;
    };

    void forget() {
        previous_.reset();
        episode_.reset();
    }

    std::optional<std::uint64_t> last_evaluated_;
    std::optional<IncidentsObservation> previous_;
    std::optional<Episode> episode_;
    std::uint64_t counter_ = 0;
};

// ---- Stint bookkeeping ----

class PitLaneCountingFamily final : public TriggerFamily {
public:
    // The families that share the stint book leave it to this one.
    void start_over() override { *book_ = StintBook{}; }
    explicit PitLaneCountingFamily(std::shared_ptr<StintBook> book) : book_(std::move(book)) {}
    std::shared_ptr<StintBook> book() const { return book_; }
    // Raises nothing; it passes the location to the shared book for the other families.
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>&) override {
        book_->observe_location(context.track_location, now_ms);
    }

private:
    // start_over replaces the contents of the book and not the object, so the pointers held by the
    // fuel laps and pit window families stay valid and see the reset.
    std::shared_ptr<StintBook> book_;
};

// ---- Minutes and laps remaining, last chance in qualifying ----

class MinutesRemainingFamily final : public TriggerFamily {
public:
    void start_over() override { *this = MinutesRemainingFamily{}; }

    // Raises one call-out when the time left falls through a threshold, comparing the previous
    // reading with this one. Missing, non-finite or negative times are skipped and leave the
    // previous reading in place.
    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<double>& remaining = context.session.time_remaining_s;
        if (!remaining || !std::isfinite(*remaining) || *remaining < 0.0) return;
        const bool race = context.session_type == 2;
        std::optional<std::uint8_t> smallest;
        // Outside a race the loop starts at the third entry, so only 5 and 1 minutes are
        // announced.
        for (std::size_t i = race ? 0 : 2; i < kMinutes.size(); ++i) {
            const double at = 60.0 * kMinutes[i];
            // Thresholds already passed at the first reading count as crossed: joining a race with
            // 12 minutes left silences 30 and 15 but leaves 5 and 1 to come.
            if (!previous_) {
                crossed_[i] = *remaining <= at;
                continue;
            }
            // Ten seconds of slack stop a wavering clock from repeating a call-out: the 5-minute
            // mark re-arms only above 310 s.
            if (*remaining > at + 10.0) crossed_[i] = false;
            if (*previous_ > at && *remaining <= at && !crossed_[i]) {
                crossed_[i] = true;
                // The minutes run downwards, so the last assignment is the smallest. A drop from
                // 16 to 4 minutes crosses 15 and 5 and announces just 5.
                smallest = kMinutes[i];
            }
        }
        previous_ = *remaining;
        if (smallest) {
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::SESSION_TIME), 2,
                                                 fmt::format("t{}", *smallest), MinutesRemaining{*smallest}));
        }
    }

private:
    // Must stay in descending order, with the race-only entries first; the loop start and the
    // choice of the smallest both depend on it. crossed_ has one flag for each entry.
    static constexpr std::array<std::uint8_t, 4> kMinutes{30, 15, 5, 1};
    std::optional<double> previous_;
    std::array<bool, 4> crossed_{};
};

class LapsRemainingFamily final : public TriggerFamily {
public:
    void start_over() override { *this = LapsRemainingFamily{}; }

    // The 5 and 2 lap marks belong to races, while the last lap is raised in any session type that
    // reports laps remaining.
    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<std::uint32_t>& laps = context.session.laps_remaining;
        if (!laps) return;
        if (context.session_type == 2) {
            for (std::size_t i = 0; i < kLaps.size(); ++i) {
                const std::uint8_t at = kLaps[i];
                if (!previous_) {
                    crossed_[i] = *laps <= at;
                    continue;
                }
                // Re-arming needs more than one lap above the mark: for 5 that is 7 or more, and a
                // return to 6 changes nothing.
                if (std::uint32_t{at} + 1 < *laps) crossed_[i] = false;
                // At least 2 laps must remain, which leaves the final lap to the call-out below.
                // Unlike the minutes, each mark is raised on its own: a jump from 6 to 2 raises
                // both 5 and 2.
                if (*previous_ > at && *laps >= 2 && *laps <= at && !crossed_[i]) {
                    crossed_[i] = true;
                    out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::SESSION_TIME), 2,
                                                         fmt::format("l{}", at), LapsRemaining{at}));
                }
            }
        }
        // An empty previous_ also differs from 1, so a first reading of one lap raises the last
        // lap at once.
        if (*laps == 1 && previous_ != 1u) {
            CalloutCandidate last = make_callout_candidate(context, kind_byte(CalloutKind::LAST_LAP), 2, "", LastLap{});
            // Keyed like the white flag: the white flag and the last lap are one occurrence.
            last.key = fmt::format("{}-g{}c{}-{}", "LASTLAP", context.identity.generation, context.identity.counter, "n");
            out.push_back(std::move(last));
        }
        previous_ = *laps;
    }

private:
    static constexpr std::array<std::uint8_t, 2> kLaps{5, 2};
    std::optional<std::uint32_t> previous_;
    std::array<bool, 2> crossed_{};
};

class QualiLastChanceFamily final : public TriggerFamily {
public:
    void start_over() override { *this = QualiLastChanceFamily{}; }

    // Warns when the time left no longer covers the rest of this lap plus one more full lap.
    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<double>& estimate = context.lap_time_estimate_s;
        const std::optional<double>& remaining = context.session.time_remaining_s;
        if (context.session_type != 1 || !estimate || !std::isfinite(*estimate) || !(*estimate > 0.0) || !remaining ||
            !context.lap_timing_valid) {
            return;
        }
        const std::optional<double>& distance = context.session.lap_distance;
        // Only the part after the decimal point counts as progress through the lap. Without a
        // usable distance the lap is taken as just begun, which gives the largest need and the
        // earliest warning.
        const double fraction = distance && std::isfinite(*distance) ? *distance - std::floor(*distance) : 0.0;
        // With an estimate of 90 s and a quarter of the lap done this is 90 + 67.5 = 157.5 s, so
        // 150 s left raises the call-out.
        const double needed = *estimate + *estimate * (1.0 - fraction);
        // Once announced, the same lap stays quiet; the next lap number may raise again if the
        // time is still short.
        if (*remaining < needed && announced_lap_ != context.current_lap) {
            announced_lap_ = context.current_lap;
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::QUALI_LAST_CHANCE), 2,
                                                 fmt::format("l{}", context.current_lap), QualiLastChance{}));
        }
    }

private:
    std::optional<std::uint32_t> announced_lap_;
};

// ---- Fuel ----

class FuelLapsFamily final : public TriggerFamily {
public:
    explicit FuelLapsFamily(std::shared_ptr<StintBook> book) : book_(std::move(book)) {}
    // Keeps the shared book and resets everything else; emptying the book is left to the pit lane
    // family.
    void start_over() override { *this = FuelLapsFamily(book_); }

    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        // Laps since the pit exit move on after the reference family has seen the lap.
        book_->observe_completed_laps(context.completed_laps);
        const SessionFuelInputs& in = context.session;
        // A new fuel key starts the countdown afresh, and the moved counter gives its call-outs
        // keys that differ from those before.
        if (in.fuel_key != fuel_key_) {
            fuel_key_ = in.fuel_key;
            live::bump(counter_);
            announced_ = false;
            rearm_ = false;
        }
        // Phase 0 changes nothing. Any phase other than 0 and 1 arms rearm_, and the next phase 1
        // uses it up, so the thresholds may be announced again once after each such change.
        if (in.fuel_plan_phase != 0) {
            if (in.fuel_plan_phase != 1) {
                rearm_ = true;
            } else if (rearm_) {
                rearm_ = false;
                // After the one-lap call-out this route stays closed, so it is not repeated until
                // the fuel key changes or the family starts over.
                if (last_threshold_ != 1) {
                    announced_ = false;
                    live::bump(counter_);
                }
            }
        }
        if (!in.fuel_laps || !std::isfinite(*in.fuel_laps) || *in.fuel_laps < 0.0) return;
        const double laps = *in.fuel_laps;
        // Picks the smallest threshold that covers the figure: 2.4 laps gives 3, 1.9 gives 2, and
        // anything above 3 gives 0, meaning nothing to say.
        const std::uint8_t threshold = laps <= 1.0 ? 1 : laps <= 2.0 ? 2 : laps <= 3.0 ? 3 : 0;
        // Location 1 silences everything and plan phase 2 silences 3 and 2 but not 1. After an
        // announcement only a lower threshold gets through: with 3 said, 1.9 laps raises 2, and a
        // return to 2.5 stays quiet. A silenced threshold is not recorded, so it can still be
        // raised later.
        if (threshold == 0 || context.track_location == 1 || (in.fuel_plan_phase == 2 && threshold >= 2) ||
            (announced_ && threshold >= last_threshold_)) {
            return;
        }
        announced_ = true;
        last_threshold_ = threshold;
        out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::FUEL_LAPS), threshold == 1 ? 1 : 2,
                                             fmt::format("b{}-f{}", threshold, counter_),
                                             FuelLaps{in.fuel_key, laps, threshold}));
    }

private:
    std::shared_ptr<StintBook> book_;
    std::optional<std::uint64_t> fuel_key_;
    std::uint64_t counter_ = 0;
    bool announced_ = false;
    std::uint8_t last_threshold_ = 0;
    bool rearm_ = false;
};

class FuelCoversRaceFamily final : public TriggerFamily {
public:
    void start_over() override { *this = FuelCoversRaceFamily{}; }
    // Withdraws a waiting call-out but keeps raised_for_key_, so the same fuel key does not raise
    // a second one.
    void clear_live() override {
        if (raised_) {
            raised_->current = false;
            raised_->pending = false;
        }
    }

    // First brings the raised state up to date, then raises at most once for each fuel key.
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override {
        const SessionFuelInputs& in = context.session;
        if (in.fuel_key != fuel_key_) {
            fuel_key_ = in.fuel_key;
            raised_for_key_ = false;
            raised_.reset();
        }
        const bool counts = block_counts(context);
        const bool allowed = fuel_status_allowed(scheduler.settings);
        if (raised_ && raised_->current) {
            // A finished lap ends the state, but not within the first 3 s: if the line is crossed
            // 1 s after raising, the state ends at the first evaluation from 3,001 ms on.
            const bool lap_done = context.completed_laps > raised_->completed_laps &&
                                  elapsed_ms(now_ms, raised_->raised_ms) >= 3'001;
            // The test of counts must stay ahead of the view comparison, because it is what
            // guarantees that fuel_to_finish has a value to dereference.
            if (now_ms >= raised_->expires_ms || lap_done || !allowed || !counts ||
                !(in.fuel_to_finish->view_key == raised_->snapshot.view_key)) {
                raised_->current = false;
            } else {
                // While the view stays the same the snapshot follows the newest figures, so status
                // does not report those from the moment of raising.
                raised_->snapshot = *in.fuel_to_finish;
            }
        }
        if (!counts || raised_for_key_) return;
        // Set before the settings are looked at, so switching fuel status on later does not bring
        // back a raise for this key.
        raised_for_key_ = true;
        live::bump(counter_);
        const FuelToFinishSnapshot& block = *in.fuel_to_finish;
        const std::uint64_t larger_age = std::max(block.reading_age_ms, block.view_age_ms);
        // The settling time is the smaller of age_count and what the older of the two ages leaves
        // of 200 ms. With ages 40 and 60, 140 is left: an age_count of 100 gives 100, and one of
        // 180 gives 140.
        const std::uint64_t settle = std::min(block.age_count, elapsed_ms(kFuelViewFreshMs, larger_age));
        // For a settling time of 100 ms the call-out may be said from 3,900 ms and expires at
        // 19,900 ms after now. Pending starts as allowed, so a raise the settings forbid is
        // recorded without waiting to be said.
        raised_ = Raised{counter_, now_ms, add_ms(now_ms, settle + 3'800), add_ms(now_ms, settle + 19'800), block,
                         context.completed_laps, true, allowed, false};
        if (!allowed) return;
        CalloutCandidate c = make_callout_candidate(
            context, kind_byte(CalloutKind::FUEL_STATUS), 3, fmt::format("finish{}", counter_),
            FuelCoversRace{counter_, std::make_shared<const FuelToFinishSnapshot>(block)});
        c.variant = 1;
        out.push_back(std::move(c));
    }

    // Also reports a raise that is no longer current; no value means that nothing was raised since
    // the last new fuel key or reset.
    std::optional<FuelCoversRaceStatus> status() const {
        if (!raised_) return std::nullopt;
        return FuelCoversRaceStatus{raised_->number, raised_->not_before_ms, raised_->expires_ms, raised_->current,
                                    raised_->pending,  raised_->spoken,        raised_->snapshot};
    }

    // Still the one raised, waiting to be said, on the view it was raised on.
    bool holds(const FuelCoversRace& payload) const {
        return raised_ && raised_->current && raised_->pending && !raised_->spoken &&
               raised_->number == payload.candidate && payload.snapshot &&
               raised_->snapshot.view_key == payload.snapshot->view_key;
    }
    // Said to the end before the deadline: nothing more is pending.
    void spoken(const FuelCoversRace& payload, std::uint64_t now_ms) {
        // A report at or after the deadline is ignored and does not count as spoken.
        if (!holds(payload) || now_ms >= raised_->expires_ms) return;
        raised_->pending = false;
        raised_->spoken = true;
    }
    // Gone unsaid: it no longer waits.
    void gone(const FuelCoversRace& payload) {
        if (holds(payload)) raised_->pending = false;
    }
    // A new call-out's deadline and the state's own meet at the earlier.
    std::optional<std::uint64_t> cap(const FuelCoversRace& payload, std::uint64_t deadline_ms) {
        // The stored expiry is shortened only for the payload that still holds; another payload
        // gets the earlier time back without touching the state. With 19,900 stored and 15,000
        // asked, a holding payload turns both into 15,000.
        if (!raised_) return std::nullopt;
        const std::uint64_t capped = std::min(deadline_ms, raised_->expires_ms);
        if (holds(payload)) raised_->expires_ms = capped;
        return capped;
    }

private:
    // Filled by position in evaluate, so a field added or moved here changes the meaning of that
    // list. Once current is cleared it does not return until a new raise.
    struct Raised {
        std::uint64_t number = 0;
        std::uint64_t raised_ms = 0;
        std::uint64_t not_before_ms = 0;
        std::uint64_t expires_ms = 0;
        FuelToFinishSnapshot snapshot;
        std::uint32_t completed_laps = 0;
        bool current = false;
        bool pending = false;
        bool spoken = false;
    };

    // Decides whether the fuel view can carry the statement: plan phase 2, 2 to 10 laps to go, at
    // least one lap of margin, location 0 and a matching lap epoch. Requiring both ages below 200
    // ms and a non-zero age_count also keeps the settling time in evaluate above zero.
    static bool block_counts(const TriggerContext& context) {
        const SessionFuelInputs& in = context.session;
        if (!in.fuel_to_finish) return false;
        const FuelToFinishSnapshot& b = *in.fuel_to_finish;
        return in.fuel_plan_phase == 2 && b.laps_to_go >= 2 && b.laps_to_go <= 10 && b.margin_laps >= 1.0 &&
               context.track_location == 0 && b.verdict != 3 && b.reading_age_ms < kFuelViewFreshMs &&
               b.view_age_ms < kFuelViewFreshMs && b.age_count != 0 && b.lap_epoch == in.lap_epoch;
    }

    std::optional<std::uint64_t> fuel_key_;
    bool raised_for_key_ = false;
    std::optional<Raised> raised_;
    std::uint64_t counter_ = 0;
};

class PitWindowFamily final : public TriggerFamily {
public:
    explicit PitWindowFamily(std::shared_ptr<StintBook> book) : book_(std::move(book)) {}
    void start_over() override { *this = PitWindowFamily(book_); }

    // Raises the window and box call-outs when their flags turn on, then the fuel margin on the
    // third lap of a stint and at half distance. Its view of the stint is as recent as the last
    // run of the families that feed the book.
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const SessionFuelInputs& in = context.session;
        const std::uint32_t stint = book_->stint;
        if (in.pit_window_open && !window_open_) {
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PIT_WINDOW), 2,
                                                 fmt::format("w-s{}", stint), PitWindowOpen{}));
        }
        if (in.box_this_lap && !box_this_lap_ && in.box_confirmed) {
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PIT_WINDOW), 2,
                                                 fmt::format("box-s{}", stint), BoxThisLap{}));
        }
        // Updated before the returns below; otherwise a missing fuel margin would make the same
        // flag look newly set at the next reading.
        window_open_ = in.pit_window_open;
        box_this_lap_ = in.box_this_lap;

        const bool was_past_half = past_half_;
        // Time decides when the session has a length, laps otherwise; with neither, the earlier
        // answer stands. The lap count is halved as an integer, so 21 laps are past half with 10
        // remaining.
        if (in.time_remaining_s && in.session_length_s && *in.session_length_s > 0.0) {
            past_half_ = *in.time_remaining_s <= *in.session_length_s / 2.0;
        } else if (in.total_laps && *in.total_laps != 0 && in.laps_remaining) {
            past_half_ = *in.total_laps / 2 >= *in.laps_remaining;
        }
        // Passing half opens a 30 s window instead of raising at once, so a fuel margin that
        // arrives a little later can still be announced.
        if (past_half_ && !was_past_half) half_window_until_ = add_ms(now_ms, kHalfRaceWindowMs);
        if (half_window_until_ && now_ms >= *half_window_until_) half_window_until_.reset();

        if (!in.fuel_margin_litres || !std::isfinite(*in.fuel_margin_litres)) return;
        const double litres = *in.fuel_margin_litres;
        // Remembering the stint holds this to one call-out while the lap count stays at 3. If no
        // margin is known during that lap, the count moves on and the stint goes without.
        if (book_->laps_since_exit == 3 && announced_stint_ != stint) {
            announced_stint_ = stint;
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::FUEL_STATUS), 3,
                                                 fmt::format("s{}", stint), FuelMargin{litres}));
        }
        if (half_window_until_) {
            // Closing the window makes the half-distance call-out happen once for each crossing.
            half_window_until_.reset();
            out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::FUEL_STATUS), 3, "half",
                                                 FuelMargin{litres}));
        }
    }

private:
    std::shared_ptr<StintBook> book_;
    bool window_open_ = false;
    bool box_this_lap_ = false;
    bool past_half_ = false;
    std::optional<std::uint64_t> half_window_until_;
    std::optional<std::uint32_t> announced_stint_;
};

}  // namespace

void StintBook::observe_location(std::uint8_t track_location, std::uint64_t now_ms) {
    // Location 2 is skipped and the last known one kept, so going from 1 through 2 to 0 still
    // counts as a pit exit.
    if (track_location == 2) return;
    if (location == 1 && track_location == 0) {
        live::bump(pit_exits);
        // last_exit_ms moves only when a stint begins. Exits at 10,000, 13,000 and 16,000 ms begin
        // stints at the first and third, because the third is 6,000 ms after the first.
        if (!last_exit_ms || elapsed_ms(now_ms, *last_exit_ms) >= kRepeatedExitMs) {
            start_stint();
            last_exit_ms = now_ms;
        }
        // The lap count restarts at every exit, including a repeated one that keeps the stint
        // number.
        laps_since_exit = 0;
    } else if (location == 0 && track_location == 1) {
        live::bump(pit_entries);
    }
    location = track_location;
}

void StintBook::observe_completed_laps(std::uint32_t completed) {
    // The first reading is only a baseline. A jump from 4 to 6 moves the count on once, and a fall
    // just sets a new baseline.
    if (completed_laps && completed > *completed_laps) live::bump(laps_since_exit);
    completed_laps = completed;
}

void StintBook::start_stint() {
    live::bump(stint);
    laps_since_exit = 0;
}

// Creates the one book that the pit lane, fuel laps and pit window families share, and returns it
// to the caller. Each id is paired with a concrete type that the functions below look up again, so
// a change to a pairing has to be made in both places.
std::shared_ptr<StintBook> install_session_fuel_families(TriggerState& state) {
    auto book = std::make_shared<StintBook>();
    put_family(state, TriggerFamilyId::start_conditions, std::make_unique<IntroductionFamily>());
    put_family(state, TriggerFamilyId::personal_incidents, std::make_unique<IncidentsFamily>());
    put_family(state, TriggerFamilyId::pit_lane_counting, std::make_unique<PitLaneCountingFamily>(book));
    put_family(state, TriggerFamilyId::minutes_remaining, std::make_unique<MinutesRemainingFamily>());
    put_family(state, TriggerFamilyId::laps_remaining, std::make_unique<LapsRemainingFamily>());
    put_family(state, TriggerFamilyId::quali_last_chance, std::make_unique<QualiLastChanceFamily>());
    put_family(state, TriggerFamilyId::fuel_laps, std::make_unique<FuelLapsFamily>(book));
    put_family(state, TriggerFamilyId::fuel_status, std::make_unique<FuelCoversRaceFamily>());
    put_family(state, TriggerFamilyId::pit_window, std::make_unique<PitWindowFamily>(book));
    return book;
}

std::shared_ptr<StintBook> shared_stint_book(const TriggerState& state) {
    const auto* family = family_slot<PitLaneCountingFamily>(state, TriggerFamilyId::pit_lane_counting);
    return family ? family->book() : nullptr;
}

// The pointer leads into the family itself, so it must not be used after the family has been
// replaced or destroyed. Null means that the slot gave no such family.
IntroductionState* introduction_state(TriggerState& state) {
    auto* family = family_slot<IntroductionFamily>(state, TriggerFamilyId::start_conditions);
    return family ? &family->state : nullptr;
}

const IntroductionState* introduction_state(const TriggerState& state) {
    const auto* family = family_slot<IntroductionFamily>(state, TriggerFamilyId::start_conditions);
    return family ? &family->state : nullptr;
}

// Without a value there is either no family or no open episode; the two cases look the same to the
// caller.
std::optional<std::uint64_t> personal_incidents_deadline(const TriggerState& state) {
    const auto* family = family_slot<IncidentsFamily>(state, TriggerFamilyId::personal_incidents);
    return family ? family->deadline_ms() : std::nullopt;
}

std::optional<FuelCoversRaceStatus> fuel_covers_race_status(const TriggerState& state) {
    const auto* family = family_slot<FuelCoversRaceFamily>(state, TriggerFamilyId::fuel_status);
    return family ? family->status() : std::nullopt;
}

bool fuel_callout_holds(const TriggerState& state, const FuelCoversRace& payload) {
    const auto* family = family_slot<FuelCoversRaceFamily>(state, TriggerFamilyId::fuel_status);
    return family != nullptr && family->holds(payload);
}

// Without the family there is nothing to book, and the call does nothing.
void book_fuel_spoken(TriggerState& state, const FuelCoversRace& payload, std::uint64_t now_ms) {
    if (auto* family = family_slot<FuelCoversRaceFamily>(state, TriggerFamilyId::fuel_status)) {
        family->spoken(payload, now_ms);
    }
}

void book_fuel_gone(TriggerState& state, const FuelCoversRace& payload) {
    if (auto* family = family_slot<FuelCoversRaceFamily>(state, TriggerFamilyId::fuel_status)) family->gone(payload);
}

// No value tells the caller that no raise exists to cap against, which differs from a deadline
// that was left unchanged.
std::optional<std::uint64_t> cap_fuel_deadline(TriggerState& state, const FuelCoversRace& payload,
                                               std::uint64_t deadline_ms) {
    auto* family = family_slot<FuelCoversRaceFamily>(state, TriggerFamilyId::fuel_status);
    return family ? family->cap(payload, deadline_ms) : std::nullopt;
}

// Ignores time and announcement, so it stays true after delivery for as long as the episode is
// kept unchanged.
bool incidents_hold(const TriggerState& state, const PersonalIncidents& payload) {
    const auto* family = family_slot<IncidentsFamily>(state, TriggerFamilyId::personal_incidents);
    return family != nullptr && family->holds(payload);
}

bool incidents_confirmed(const TriggerState& state, const PersonalIncidents& payload, std::uint64_t now_ms) {
    const auto* family = family_slot<IncidentsFamily>(state, TriggerFamilyId::personal_incidents);
    return family != nullptr && family->confirmed(payload, now_ms);
}

// After this incidents_confirmed turns false for the payload, until a further incident raises a
// new one.
void book_incidents_delivered(TriggerState& state, const PersonalIncidents& payload) {
    if (auto* family = family_slot<IncidentsFamily>(state, TriggerFamilyId::personal_incidents)) {
        family->delivered(payload);
    }
}

}  // namespace zv::callouts
