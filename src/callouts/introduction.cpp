/*
 * Turns live session conditions and the setup name into short call-outs, and carries one
 * introduction through its episode. Each item is converted to display units, then kept only if the
 * text stays within the size limits in both languages. An episode holds a pending record that is
 * refreshed from later frames, marked delivered, then finished or dropped. Records are matched by
 * address, not by content, and a refresh replaces the pending object, so callers must go on with
 * the pointer refresh_introduction returns. Refreshing has to come before introduction_delivered,
 * because delivery ties the spoken record to the pending one.
 */
#include "callouts/introduction.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <re2/re2.h>

#include "callouts/format.hpp"

namespace zv::callouts {

namespace {

constexpr std::size_t kMaxTextBytes = 240;
constexpr std::size_t kMaxTextWords = 12;
// The compiled program gets two thirds of this, the search cache the rest.
constexpr std::int64_t kPatternMemory = 3 * 32'768;
constexpr int kMaxPatternNesting = 32;
constexpr double kMetresPerMile = 1609.344;

// Group nesting outside character classes, counted before compiling so that
// a deep pattern is refused without building it.
int nesting_depth(std::string_view text) {
    // Depth follows the open groups while the deepest value is kept: "(a(b))[(]" gives 2, as the
    // bracketed parenthesis is a plain character.
    int depth = 0;
    int deepest = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // Skips the escaped character, so "\(" opens no group and "\]" ends no class.
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
            // A "]" straight after the opening bracket is a member of the class, not its end.
            if (i + 1 < text.size() && text[i + 1] == ']') ++i;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')') {
            // Held at zero so that a stray ")" cannot hide later nesting: ")((" still counts 2.
            depth = std::max(0, depth - 1);
        }
    }
    return deepest;
}

// Both limits are inclusive. Empty text fails, which is how callers find out that nothing was left
// to say.
bool fits(std::string_view text) {
    return !text.empty() && text.size() <= kMaxTextBytes && count_words(text) <= kMaxTextWords;
}

bool fits_both(const readout::BriefingTexts& texts) { return fits(texts.english) && fits(texts.spanish); }

// A missing, NaN or infinite reading is refused along with one out of range; callers rely on this
// before they dereference the optional.
bool plausible_temperature(const std::optional<double>& celsius) {
    return celsius && std::isfinite(*celsius) && *celsius >= readout::kMinPlausibleTemperatureC &&
           *celsius <= readout::kMaxPlausibleTemperatureC;
}

std::int32_t display_temperature(double celsius, bool metric) {
    // Converts first and rounds once: 21.5 °C shows as 22, or as 71 in Fahrenheit (70.7 before
    // rounding).
    const double value = std::round(metric ? celsius : celsius * 9.0 / 5.0 + 32.0);
    // NaN would pass both range checks below, and casting it or an out-of-range double to an
    // integer is undefined.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

// Every code other than 0, 1 and 3 counts as a race, unknown ones included; the session type 2 set
// in build_session_conditions follows the same split.
bool race_code(std::uint32_t code) { return code != 0 && code != 1 && code != 3; }

std::optional<std::uint32_t> display_pit_limit(const readout::LiveSessionConditions& live, bool metric) {
    const double mps = live.pit_limit_mps;
    const double kph = 3.6 * mps;
    if (race_code(live.session_kind_code) || !live.pit_limit_valid || !std::isfinite(mps) ||
        !(kph >= readout::kMinPitLimitKph && kph <= readout::kMaxPitLimitKph)) {
        return std::nullopt;
    }
    const double value = std::round(metric ? kph : mps * 3600.0 / kMetresPerMile);
    if (!(value > 0.0)) return 0u;
    // Clamped before the cast, since a double beyond the integer's range has no defined
    // conversion.
    return value >= 4'294'967'295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(value);
}

// Only levels 1 to 7 count; level 0 is treated as unknown even when the known flag is set.
std::optional<std::uint8_t> wetness_of(const readout::LiveSessionConditions& live) {
    if (!live.wetness_known || live.wetness_level < 1 || live.wetness_level > 7) return std::nullopt;
    return live.wetness_level;
}

// Reckons 14 bytes of text per second left, rounded down: 5,000 ms allows 70 bytes. At or past the
// deadline the answer is 0.
std::uint64_t speakable_bytes(std::uint64_t now_ms, std::uint64_t deadline_ms) {
    const std::uint64_t remaining = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
    // Tests by division so that the multiplication by 14 cannot wrap round to a small allowance.
    return remaining > std::numeric_limits<std::uint64_t>::max() / 14 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : remaining * 14 / 1000;
}

// Both languages must fit, because the language is chosen only at delivery.
bool follow_up_fits(const readout::AirAndPitLimit& follow_up) {
    return fits(readout::format_session_conditions_text(follow_up, false)) &&
           fits(readout::format_session_conditions_text(follow_up, true));
}

}  // namespace

// Empty text leaves the default state, so a pattern that was not set stays distinct from one that
// was refused.
CompiledSetupPattern compile_setup_pattern(std::string_view text) {
    CompiledSetupPattern out;
    if (text.empty()) return out;
    // Set before the checks so that each early return below reports the pattern as invalid.
    out.state = CompiledSetupPattern::State::invalid;
    if (nesting_depth(text) > kMaxPatternNesting) return out;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    // RE2 refuses a pattern whose program outgrows its share of this memory, and the check on ok()
    // then leaves it invalid.
    options.set_max_mem(kPatternMemory);
    auto regex = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
    if (!regex->ok()) return out;
    out.state = CompiledSetupPattern::State::compiled;
    out.regex = std::move(regex);
    return out;
}

bool setup_name_matches(const CompiledSetupPattern* pattern, std::string_view name) {
    // The name's own checks come first: a name unfit to be shown is never searched.
    if (!readout::setup_name_of(name)) return false;
    if (pattern == nullptr || pattern->state != CompiledSetupPattern::State::compiled || !pattern->regex) return false;
    // The pattern may match anywhere in the name unless it carries its own anchors.
    return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *pattern->regex);
}

SetupNamePatternSet compile_setup_name_patterns(const readout::SetupNamePatterns& patterns) {
    return {patterns, compile_setup_pattern(patterns.qualifying.text()), compile_setup_pattern(patterns.race.text())};
}

// A match is what raises the warning. Category 1 searches the qualifying pattern, 0 and 3 never
// warn, and any other value searches the race pattern. The warning carries the pattern's source
// text for wording, not the compiled form.
std::optional<SetupNameWarning> setup_name_warning(std::optional<std::string_view> setup_name,
                                                   std::uint8_t category, const SetupNamePatternSet& patterns) {
    if (!setup_name || category == 0 || category == 3) return std::nullopt;
    const bool qualifying = category == 1;
    const CompiledSetupPattern& pattern = qualifying ? patterns.qualifying : patterns.race;
    if (!setup_name_matches(&pattern, *setup_name)) return std::nullopt;
    return SetupNameWarning{std::string(*setup_name),
                            qualifying ? patterns.texts.qualifying : patterns.texts.race, qualifying};
}

std::string format_introduction_identity(const IntroductionTimingIdentity& id) {
    // The letters keep neighbouring numbers apart: event 1 with session 23 gives "e1s23", event 12
    // with session 3 gives "e12s3".
    return fmt::format("e{}s{}n{}c{}t{}", id.event, id.session, id.number, id.counter, id.tick);
}

// The live conditions are compared field by field here, so a field added to them must be added
// here too or its changes go unnoticed. A NaN reading makes an observation unequal even to itself.
bool ConditionsObservation::operator==(const ConditionsObservation& o) const {
    const readout::LiveSessionConditions& a = conditions;
    const readout::LiveSessionConditions& b = o.conditions;
    const bool same_conditions = a.air_temperature_c == b.air_temperature_c &&
                                 a.track_temperature_c == b.track_temperature_c && a.pit_limit_mps == b.pit_limit_mps &&
                                 a.pit_limit_valid == b.pit_limit_valid && a.wetness_level == b.wetness_level &&
                                 a.wetness_known == b.wetness_known && a.metric == b.metric &&
                                 a.session_kind_code == b.session_kind_code;
    return same_conditions && identity == o.identity && snapshot == o.snapshot && setup_name == o.setup_name &&
           observed_for_ms == o.observed_for_ms && age_count == o.age_count && order == o.order;
}

bool introduction_matches_session(const ConditionsObservation& a, const ConditionsObservation& b) {
    return a.identity == b.identity && a.snapshot.session_generation == b.snapshot.session_generation &&
           a.snapshot.session_counter == b.snapshot.session_counter;
}

std::string conditions_session_text(const ConditionsObservation& observation) {
    return format_introduction_identity(observation.identity);
}

// Needs both temperatures and the wetness, but neither the pit limit nor the unit;
// build_session_conditions is the one that insists on the unit.
bool conditions_usable(const readout::LiveSessionConditions& c) {
    return plausible_temperature(c.air_temperature_c) && plausible_temperature(c.track_temperature_c) &&
           wetness_of(c).has_value();
}

std::optional<readout::SessionConditions> build_session_conditions(const readout::LiveSessionConditions& live) {
    // Without a known unit no number could be worded, so there is no record at all.
    if (!live.metric) return std::nullopt;
    readout::SessionConditions c;
    c.metric = *live.metric;
    const std::uint32_t code = live.session_kind_code;
    c.warmup = code == 3;
    // Code 3 shares type 0 with code 0 and is told apart only by the warmup flag.
    c.session_type = code == 0 || code == 3 ? 0 : code == 1 ? 1 : 2;
    c.wetness = wetness_of(live);

    // Adds one item, composes the whole text in both languages, and takes the item out again if
    // either is too long. The calls below therefore run in order of priority: track temperature,
    // air temperature, pit limit. A later, shorter item may still get in after an earlier one was
    // dropped.
    const auto keep_if_fits = [&c](auto member, auto value) {
        if (!value) return;
        c.*member = value;
        if (!fits_both(compose_conditions_texts(c))) (c.*member).reset();
    };
    const auto temperature = [&](const std::optional<double>& t) -> std::optional<std::int32_t> {
        if (!plausible_temperature(t)) return std::nullopt;
        return display_temperature(*t, c.metric);
    };
    keep_if_fits(&readout::SessionConditions::track_temperature, temperature(live.track_temperature_c));
    keep_if_fits(&readout::SessionConditions::air_temperature, temperature(live.air_temperature_c));
    keep_if_fits(&readout::SessionConditions::pit_limit, display_pit_limit(live, c.metric));
    return c;
}

readout::BriefingTexts compose_conditions_texts(const readout::SessionConditions& conditions) {
    return readout::session_briefing_texts(conditions);
}

// The joined text must meet the size limits and also be sayable in the time left, in both
// languages. With 5,000 ms left, a 71-byte text fails though it is far below 240.
bool lead_in_fits(std::string_view lead_in, const readout::SessionConditions& conditions,
                  std::uint64_t remaining_ms) {
    const readout::BriefingTexts texts = compose_conditions_texts(conditions);
    const std::uint64_t speakable = speakable_bytes(0, remaining_ms);
    for (const std::string& text : {texts.english, texts.spanish}) {
        const std::string joined = fmt::format("{}, {}", lead_in, text);
        if (!fits(joined) || joined.size() > speakable) return false;
    }
    return true;
}

// Offers only what the first call-out left out, in the unit that one used, so the two never mix
// units.
std::optional<readout::AirAndPitLimit> build_conditions_follow_up(const readout::SessionConditions& first,
                                                                   const readout::LiveSessionConditions& live) {
    readout::AirAndPitLimit out;
    out.metric = first.metric;
    if (!first.air_temperature && plausible_temperature(live.air_temperature_c)) {
        out.air_temperature = display_temperature(*live.air_temperature_c, out.metric);
    }
    if (!first.pit_limit && first.session_type != 2) out.pit_limit = display_pit_limit(live, out.metric);
    // When both items are too long together, the air temperature gives way and the pit limit is
    // tried alone. The second check also ends the case where no text remains.
    if (!follow_up_fits(out)) out.air_temperature.reset();
    if (!follow_up_fits(out)) return std::nullopt;
    return out;
}

// Asks whether each recorded item can still be read, not whether its value is unchanged: a track
// going from 30 to 34 degrees still matches. Unit, session type and warmup must be equal.
bool conditions_match_frame(const readout::SessionConditions& record, const readout::LiveSessionConditions& live) {
    const std::uint32_t code = live.session_kind_code;
    const std::uint8_t type = code == 0 || code == 3 ? 0 : code == 1 ? 1 : 2;
    if (!live.metric || *live.metric != record.metric || type != record.session_type || (code == 3) != record.warmup) {
        return false;
    }
    if (record.air_temperature && !plausible_temperature(live.air_temperature_c)) return false;
    if (record.track_temperature && !plausible_temperature(live.track_temperature_c)) return false;
    if (record.wetness && !wetness_of(live)) return false;
    return !record.pit_limit || display_pit_limit(live, record.metric).has_value();
}

std::uint8_t decide_introduction_delivery(std::uint8_t mode, const IntroductionSnapshot& snapshot, bool calm) {
    const bool race_like = snapshot.session_kind == 2 || snapshot.session_kind > 3;
    const bool running = snapshot.session_state >= 4;
    const std::uint8_t if_started = snapshot.started ? 1 : 2;
    // Comes before the mode, so a race-like session already in state 4 or later gives 2 even when
    // calm.
    if (race_like && running) return 2;
    // Mode 0 looks only at calm and mode 1 only at the started flag. Mode 2 prefers calm and falls
    // back on the flag: started but not calm gives 1.
    switch (mode) {
        case 0: return calm ? 0 : 2;
        case 1: return if_started;
        case 2: return calm ? 0 : if_started;
        default: return 2;
    }
}

}  // namespace zv::callouts

namespace zv::callouts {

std::uint8_t decide_pending_introduction(const IntroductionState& state, const IntroductionRecord& record,
                                         bool calm_confirmed) {
    // Compared by address, so a record that a refresh has since replaced gets 2 even if its
    // contents are the same.
    if (!state.episode || !state.episode->pending || state.episode->pending.get() != &record) return 2;
    return decide_introduction_delivery(record.delivery_mode, record.snapshot, calm_confirmed);
}

void introduction_delivered(IntroductionState& state, const IntroductionRecord& record, bool spoken) {
    // Only phase 1 can be delivered, which makes a second report for the same episode do nothing.
    if (!state.episode || state.episode->phase != 1 || state.episode->pending.get() != &record ||
        record.delivery_mode == 2) {
        return;
    }
    // The pending pointer is kept, not cleared: introduction_still_deliverable needs both to name
    // this record.
    state.episode->spoken = state.episode->pending;
    state.episode->phase = spoken ? 2 : 4;
}

void introduction_finished(IntroductionState& state) {
    if (state.episode && state.episode->phase == 2) state.episode->phase = 3;
}

void introduction_dropped(IntroductionState& state) {
    // A finished introduction stays finished; any other phase, including one being spoken, ends in
    // 4.
    if (state.episode && state.episode->phase != 3) state.episode->phase = 4;
}

namespace {

std::uint64_t deadline_of(const IntroductionState::Episode& episode) {
    return std::min(episode.valid_until_ms, episode.fresh_until_ms);
}

// The same items with the frame's values, still fitting; none when one of them is gone.
std::optional<readout::AirAndPitLimit> refresh_follow_up(const readout::AirAndPitLimit& was,
                                                          const readout::LiveSessionConditions& live) {
    // A change of unit ends the follow-up rather than converting it, as it would no longer agree
    // with the call-out before it.
    if (!live.metric || *live.metric != was.metric) return std::nullopt;
    readout::AirAndPitLimit now;
    now.metric = was.metric;
    if (was.air_temperature) {
        if (!plausible_temperature(live.air_temperature_c)) return std::nullopt;
        now.air_temperature = display_temperature(*live.air_temperature_c, now.metric);
    }
    if (was.pit_limit) {
        now.pit_limit = display_pit_limit(live, now.metric);
        if (!now.pit_limit) return std::nullopt;
    }
    // Unlike build_conditions_follow_up, nothing is dropped to make the text fit; the follow-up
    // keeps the same items or goes altogether.
    if (!follow_up_fits(now)) return std::nullopt;
    return now;
}

}  // namespace

std::shared_ptr<const IntroductionRecord> refresh_introduction(IntroductionState& state,
                                                               const ConditionsObservation& frame,
                                                               std::uint64_t now_ms, std::uint8_t mode) {
    if (!state.episode || !state.episode->pending) return nullptr;
    IntroductionState::Episode& episode = *state.episode;
    // Works on a copy because others may hold the pending record. A null return leaves the
    // episode's pending record as it was.
    auto record = std::make_shared<IntroductionRecord>(*episode.pending);
    record->snapshot = frame.snapshot;
    record->delivery_mode = mode;
    switch (record->form) {
        case IntroductionForm::conditions: {
            if (!record->conditions) return nullptr;
            record->conditions = readout::derive_session_conditions(*record->conditions, frame.conditions);
            if (!record->conditions) return nullptr;
            // Judged anew on each refresh, since less time is left and the conditions text may
            // have changed length. The deadline is compared before subtracting because the times
            // are unsigned.
            record->lead_in_used =
                record->lead_in &&
                lead_in_fits(*record->lead_in, *record->conditions, (deadline_of(episode) > now_ms ? deadline_of(episode) - now_ms : 0));
            // An episode with a setup warning gets no conditions follow-up.
            record->follow_up = episode.warning ? std::nullopt
                                                : build_conditions_follow_up(*record->conditions, frame.conditions);
            break;
        }
        case IntroductionForm::follow_up:
            if (!record->follow_up) return nullptr;
            record->follow_up = refresh_follow_up(*record->follow_up, frame.conditions);
            if (!record->follow_up) return nullptr;
            break;
        case IntroductionForm::setup_warning:
            // The warning is not rebuilt, only checked to hold for the current name. Session kinds
            // above 2 are passed as 3, for which setup_name_warning never warns, so the refresh
            // fails there.
            if (!episode.warning || !state.patterns ||
                !setup_name_warning(frame.setup_name, frame.snapshot.session_kind <= 2 ? frame.snapshot.session_kind : 3,
                                    *state.patterns)) {
                return nullptr;
            }
            break;
    }
    // From here on the earlier record no longer counts as pending, so checks made with it fail.
    episode.pending = record;
    return record;
}

bool introduction_allowed(const IntroductionState& state, const IntroductionRecord& record, std::uint64_t now_ms) {
    if (!state.episode) return false;
    const IntroductionState::Episode& episode = *state.episode;
    // Being either pending or spoken is enough here, and the deadline itself is already too late.
    return (episode.pending.get() == &record || episode.spoken.get() == &record) && now_ms < deadline_of(episode);
}

std::optional<std::uint64_t> introduction_deadline(const IntroductionState& state, const IntroductionRecord& record) {
    if (!state.episode || state.episode->pending.get() != &record) return std::nullopt;
    return deadline_of(*state.episode);
}

bool introduction_still_deliverable(const IntroductionState& state, const IntroductionRecord& record,
                                    const ConditionsObservation& frame, std::uint64_t now_ms,
                                    CalloutLanguage language) {
    if (!state.episode) return false;
    const IntroductionState::Episode& episode = *state.episode;
    if (now_ms >= episode.valid_until_ms || now_ms >= episode.fresh_until_ms) return false;
    if (!introduction_matches_session(episode.observation, frame)) return false;
    // Holds only once introduction_delivered has run on this record and no refresh has replaced it
    // since.
    if (episode.pending.get() != &record || episode.spoken.get() != &record) return false;
    if (record.conditions && !conditions_match_frame(*record.conditions, frame.conditions)) return false;
    // Only a follow-up is measured against the time left, in the language to be spoken: 2,000 ms
    // leaves room for 28 bytes.
    if (record.form != IntroductionForm::follow_up) return true;
    if (!record.follow_up) return false;
    const std::string text = readout::format_session_conditions_text(*record.follow_up, !is_english(language));
    return text.size() <= speakable_bytes(now_ms, deadline_of(episode));
}

}  // namespace zv::callouts
