#pragma once

// The session introduction: the session kind, the track's state, the
// temperatures and the pit limit in one short sentence group, the items that
// did not fit in a shorter follow-up, and the warning that the loaded
// setup's name suggests settings for the other kind of session. Here are the
// conditions record with its limits, the setup name patterns, the identity
// text the introduction's keys are built from, and the delivery rules the
// dispatch consults.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "callouts/payload.hpp"
#include "readout/session_conditions.hpp"
#include "readout/scene/setup_name_patterns.hpp"

namespace re2 {
class RE2;
}

namespace zv::callouts {

// ---- Setup name patterns ----

struct CompiledSetupPattern {
    enum class State : std::uint8_t { compiled, no_pattern, invalid };
    State state = State::no_pattern;
    std::shared_ptr<const re2::RE2> regex;
};

// Case-insensitive, bounded in size and nesting; an empty text is no pattern,
// one that does not compile is invalid. Neither ever matches.
CompiledSetupPattern compile_setup_pattern(std::string_view text);
// The name is fit to be a setup name and the pattern matches somewhere in it.
bool setup_name_matches(const CompiledSetupPattern* pattern, std::string_view name);

// The patterns of the settings, compiled, with the texts they came from: the
// one tested in qualifying (it recognises a race setup) and the one tested in races.
struct SetupNamePatternSet {
    readout::SetupNamePatterns texts;
    CompiledSetupPattern qualifying;
    CompiledSetupPattern race;
};
SetupNamePatternSet compile_setup_name_patterns(const readout::SetupNamePatterns& patterns);

struct SetupNameWarning {
    std::string setup_name;
    readout::SetupNamePattern pattern;  // the one that matched
    bool suggests_race = false;
};

// Session category 0 practice, 1 qualifying, 2 race, 3 other: only
// qualifying and races are checked.
std::optional<SetupNameWarning> setup_name_warning(std::optional<std::string_view> setup_name,
                                                   std::uint8_t category, const SetupNamePatternSet& patterns);

// ---- Identity ----

// The five counters the simulator's session timing is known by.
struct IntroductionTimingIdentity {
    std::uint32_t event = 0;
    std::uint32_t session = 0;
    std::int32_t number = 0;
    std::uint32_t counter = 0;
    std::uint32_t tick = 0;

    bool operator==(const IntroductionTimingIdentity&) const = default;
};

// "e3s1n-1c12t40".
std::string format_introduction_identity(const IntroductionTimingIdentity& identity);

// ---- Conditions ----

// What the tick observes of the session's start conditions.
struct ConditionsObservation {
    readout::LiveSessionConditions conditions;
    IntroductionTimingIdentity identity;
    IntroductionSnapshot snapshot;
    std::optional<std::string> setup_name;
    std::uint64_t observed_for_ms = 0;  // since the session was first seen
    std::uint64_t age_count = 0;        // how stale the reading is, in milliseconds
    std::array<std::uint64_t, 2> order{};  // a later observation never orders below an earlier one

    bool operator==(const ConditionsObservation& other) const;
};

// The introduction's part of the tick's context.
struct IntroductionInputs {
    std::optional<ConditionsObservation> observation;
    AliveToken alive;
    std::shared_ptr<const std::string> lead_in;
    readout::SetupNamePatterns setup_name_patterns = readout::default_setup_name_patterns();
};

// Both observations describe the same live session.
bool introduction_matches_session(const ConditionsObservation& a, const ConditionsObservation& b);
// "e{}s{}n{}c{}t{}" of the observation's session.
std::string conditions_session_text(const ConditionsObservation& observation);
// Air and track temperature known and plausible, the track's wetness 1 to 7.
bool conditions_usable(const readout::LiveSessionConditions& conditions);

// The first call-out's record: the session and the track's state, then the
// track temperature, the air temperature and the pit limit, each only while
// the texts still fit 12 words and 240 bytes in both languages. None when the
// display units are not known.
std::optional<readout::SessionConditions> build_session_conditions(const readout::LiveSessionConditions& live);
// The conditions' texts, English and Spanish.
readout::BriefingTexts compose_conditions_texts(const readout::SessionConditions& conditions);
// The lead-in goes before the conditions when, in both languages, the joined
// text still fits and can be said before the deadline at 14 characters a second.
bool lead_in_fits(std::string_view lead_in, const readout::SessionConditions& conditions,
                  std::uint64_t remaining_ms);
// What the first call-out left out and the frame now has: the air
// temperature and (not in a race) the pit limit; none when nothing fits.
std::optional<readout::AirAndPitLimit> build_conditions_follow_up(const readout::SessionConditions& first,
                                                                   const readout::LiveSessionConditions& live);
// The record still describes the frame: same session, warm-up and units, and
// every item it holds still plausible.
bool conditions_match_frame(const readout::SessionConditions& record, const readout::LiveSessionConditions& live);

// ---- Delivery ----

// 0 or 1: deliver, with the result as the new mode; 2: refuse for now. By the
// stored mode, the session (race-like and running or not), whether it has
// started and whether driving has been calm long enough.
std::uint8_t decide_introduction_delivery(std::uint8_t mode, const IntroductionSnapshot& snapshot, bool calm_confirmed);

}  // namespace zv::callouts

namespace zv::callouts {

// Declared outside IntroductionState: clang judges a nested class with default
// member initializers not default-constructible while the enclosing class is
// incomplete, and std::optional<Episode> keeps that answer (emplace() refused).
struct IntroductionEpisode {
    ConditionsObservation observation;
    std::uint64_t valid_until_ms = 0;
    std::uint64_t fresh_until_ms = 0;
    AliveToken alive;
    std::uint8_t phase = 0;
    std::optional<SetupNameWarning> warning;
    std::shared_ptr<const IntroductionRecord> pending;
    std::shared_ptr<const IntroductionRecord> spoken;
};

// The introduction's memory in the trigger state, shared with the dispatch
// that delivers it. Phase 0 none, 1 prepared, 2 spoken, 3 ready for the next
// form, 4 finished or abandoned; the dispatch sets 2 and 3.
struct IntroductionState {
    using Episode = IntroductionEpisode;
    std::optional<SetupNamePatternSet> patterns;
    std::optional<ConditionsObservation> last;
    std::optional<Episode> episode;
};

// The decision for an introduction candidate: refused (2) unless it is the
// pending introduction of a live episode; otherwise the table by its stored mode.
std::uint8_t decide_pending_introduction(const IntroductionState& state, const IntroductionRecord& record,
                                         bool calm_confirmed);
// Delivered while prepared with a mode other than 2: it becomes the spoken
// introduction, spoken (phase 2) or only shown on the card (phase 4).
void introduction_delivered(IntroductionState& state, const IntroductionRecord& record, bool spoken);
// Spoken to the end: the next form may be prepared.
void introduction_finished(IntroductionState& state);
// A dropped introduction ends the episode unless the next form is already due.
void introduction_dropped(IntroductionState& state);

// The pending introduction made again from the frame before it is delivered,
// with the mode decided: fresh values, the lead-in measured against the time
// left and, for the first call-out, the follow-up prepared. It becomes the
// pending introduction; none when it can no longer be made.
std::shared_ptr<const IntroductionRecord> refresh_introduction(IntroductionState& state,
                                                               const ConditionsObservation& frame,
                                                               std::uint64_t now_ms, std::uint8_t mode);
// The introduction may still be raised, shown or said: its episode lives,
// the record is the episode's pending or spoken one, and now is before both
// of the episode's deadlines.
bool introduction_allowed(const IntroductionState& state, const IntroductionRecord& record, std::uint64_t now_ms);
// The earlier of the episode's two deadlines, while the record is the
// pending one; it caps the introduction's own deadline.
std::optional<std::uint64_t> introduction_deadline(const IntroductionState& state, const IntroductionRecord& record);
// A queued introduction may still go out: its episode is alive and of the
// frame's session, it is the pending and the spoken introduction, its
// conditions still describe the frame, and a follow-up can still be said
// before the deadline.
bool introduction_still_deliverable(const IntroductionState& state, const IntroductionRecord& record,
                                    const ConditionsObservation& frame, std::uint64_t now_ms,
                                    CalloutLanguage language);

}  // namespace zv::callouts
