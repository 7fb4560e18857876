/*
 * Decides whether a callout may be given, for how long it stays valid and how soon the same one
 * may come again, from a table holding one policy row per callout kind. derive_callout_settings
 * turns the scene's widgets, session kind and language into CalloutSettings, and gate_callout
 * checks a callout against those settings and its row. CooldownMap and expiry_deadline read the
 * same rows to time repeats and deadlines, while DedupeKeys keeps a bounded memory of keys. The
 * table is built and checked at compile time, and lookups by kind go through an index of row
 * positions that double as mute bits.
 */
#include "callouts/scheduler_policy.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "readout/scene/scene_document.hpp"
#include "readout/scene/widget_settings.hpp"

namespace zv::callouts {

namespace {

// The seconds count only under the fixed rule. The two lap rules store 0 and get their length from
// the lap time estimate in expiry_deadline.
struct Expiry {
    ExpiryRule rule;
    std::uint16_t seconds;
};
constexpr Expiry fixed(std::uint16_t s) { return {ExpiryRule::fixed, s}; }
constexpr Expiry one_lap() { return {ExpiryRule::one_lap, 0}; }
constexpr Expiry rest_of_lap() { return {ExpiryRule::rest_of_lap, 0}; }

// Only the number that belongs to the chosen rule is read by CooldownMap::cooling; the helpers
// below set the other to 0. The none and per_stint rules need neither.
struct Cooldown {
    CooldownRule rule;
    std::uint8_t laps;
    std::uint16_t seconds;
};
constexpr Cooldown no_cooldown() { return {CooldownRule::none, 0, 0}; }
constexpr Cooldown laps(std::uint8_t n) { return {CooldownRule::laps, n, 0}; }
constexpr Cooldown seconds(std::uint16_t s) { return {CooldownRule::seconds, 0, s}; }
constexpr Cooldown per_stint() { return {CooldownRule::per_stint, 0, 0}; }

// Flattens one table line into a CalloutPolicy. The FLAG_BLUE line, for example, gives a 4 second
// expiry, a 20 second cooldown, an urgency threshold of 2 and topic 0.
constexpr CalloutPolicy row(std::uint8_t k, Expiry e, Cooldown c, bool speakable, std::array<std::uint8_t, 3> modes,
                            std::uint8_t threshold, std::uint8_t topic) {
    CalloutPolicy p;
    p.expiry = e.rule;
    p.expiry_seconds = e.seconds;
    p.cooldown = c.rule;
    p.cooldown_laps = c.laps;
    p.cooldown_seconds = c.seconds;
    p.speakable = speakable;
    // The three numbers are indexed by session type in gate_callout. The cast is unchecked, but a
    // number that matches no handled Admission value ends in the default branch there and is
    // rejected.
    for (std::size_t i = 0; i < 3; ++i) p.admission[i] = static_cast<Admission>(modes[i]);
    p.urgency_threshold = threshold;
    p.spare = k == kind::fuel_laps ? 1 : 5;
    p.topic = topic;
    p.kind = k;
    return p;
}

// By kind; `callout_policies` holds them in mute-bit order.
constexpr std::array<CalloutPolicy, readout::callout_kind_count> policies_by_kind = {
    row(0, fixed(1), no_cooldown(), true, {1, 1, 1}, 0, 6),  // SPOTTER
    row(1, fixed(3), no_cooldown(), true, {0, 3, 3}, 3, 8),  // CORNER_NAME
    row(2, fixed(2), no_cooldown(), true, {3, 3, 0}, 1, 0),  // START_READY
    row(3, fixed(2), no_cooldown(), true, {3, 3, 0}, 1, 0),  // START_GO
    row(4, fixed(5), no_cooldown(), true, {3, 3, 0}, 2, 0),  // GREEN_HELD
    row(5, fixed(5), no_cooldown(), true, {3, 3, 0}, 2, 0),  // ONE_LAP_TO_GREEN
    row(6, fixed(8), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PERSONAL_INCIDENTS
    row(7, fixed(20), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_ENTRY_RECAP
    row(8, fixed(20), no_cooldown(), true, {0, 0, 3}, 3, 6),  // SESSION_START_CONDITIONS
    row(9, fixed(20), no_cooldown(), true, {3, 3, 0}, 3, 6),  // RACE_START_CONDITIONS
    row(10, fixed(20), no_cooldown(), true, {3, 0, 0}, 3, 6),  // SETUP_NAME_WARNING
    row(11, fixed(20), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_EXIT_REQUESTED_RECAP
    row(12, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_SERVICE_WORKING
    row(13, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_SERVICE_COMPLETE
    row(14, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_POSITION_LEFT
    row(15, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_POSITION_RIGHT
    row(16, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_POSITION_FORWARD
    row(17, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_POSITION_BACK
    row(18, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_POSITION_ANGLE
    row(19, fixed(5), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_SERVICE_CANNOT_FIX
    row(20, fixed(8), no_cooldown(), true, {3, 3, 0}, 2, 6),  // OPPONENT_PIT_LEADER
    row(21, fixed(8), no_cooldown(), true, {3, 3, 0}, 2, 6),  // OPPONENT_PIT_NEARBY
    row(22, fixed(6), no_cooldown(), true, {3, 3, 0}, 2, 0),  // FLAG_CROSSED
    row(23, fixed(6), no_cooldown(), true, {3, 3, 0}, 2, 0),  // TEN_TO_GO
    row(24, fixed(6), no_cooldown(), true, {3, 3, 0}, 2, 0),  // FIVE_TO_GO
    row(25, fixed(8), no_cooldown(), true, {0, 0, 0}, 2, 0),  // FLAG_DEBRIS
    row(26, fixed(8), no_cooldown(), true, {0, 0, 0}, 2, 0),  // FLAG_FURLED
    row(27, fixed(8), no_cooldown(), true, {0, 0, 0}, 3, 0),  // FLAG_FURLED_CLEARED
    row(28, fixed(10), no_cooldown(), true, {0, 0, 0}, 1, 0),  // FLAG_BLACK
    row(29, fixed(10), no_cooldown(), true, {0, 0, 0}, 1, 0),  // FLAG_MEATBALL
    row(30, fixed(10), no_cooldown(), true, {0, 0, 0}, 1, 0),  // FLAG_DQ
    row(31, fixed(10), no_cooldown(), true, {0, 0, 0}, 1, 0),  // FLAG_RED
    row(32, fixed(6), no_cooldown(), true, {0, 0, 0}, 2, 0),  // FLAG_YELLOW
    row(33, fixed(6), no_cooldown(), true, {0, 0, 0}, 3, 0),  // FLAG_GREEN
    row(34, fixed(4), seconds(20), true, {1, 0, 0}, 2, 0),  // FLAG_BLUE
    row(35, rest_of_lap(), no_cooldown(), true, {0, 0, 0}, 2, 0),  // FLAG_WHITE
    row(36, rest_of_lap(), no_cooldown(), true, {0, 0, 0}, 2, 6),  // LAST_LAP
    row(37, fixed(8), no_cooldown(), true, {0, 0, 0}, 3, 0),  // FLAG_CHECKERED
    row(38, fixed(3), no_cooldown(), true, {0, 0, 0}, 1, 6),  // PIT_LIMITER
    row(39, fixed(4), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_SPEEDING
    row(40, fixed(8), no_cooldown(), true, {0, 0, 0}, 2, 6),  // PIT_SERVICE_REQUESTS
    row(41, fixed(15), no_cooldown(), true, {0, 0, 0}, 2, 6),  // SESSION_TIME
    row(42, rest_of_lap(), no_cooldown(), true, {3, 0, 3}, 2, 6),  // QUALI_LAST_CHANCE
    row(43, fixed(12), no_cooldown(), true, {0, 0, 3}, 3, 5),  // LAP_TIME
    row(44, fixed(12), no_cooldown(), true, {0, 0, 0}, 3, 5),  // LAP_PB
    row(45, one_lap(), no_cooldown(), true, {1, 2, 0}, 2, 1),  // FUEL_LAPS
    row(46, one_lap(), no_cooldown(), true, {3, 3, 0}, 3, 1),  // FUEL_STATUS
    row(47, one_lap(), no_cooldown(), true, {3, 3, 0}, 2, 7),  // PIT_WINDOW
    row(48, fixed(15), no_cooldown(), true, {3, 3, 0}, 3, 3),  // GAP_UPDATE
    row(49, fixed(8), no_cooldown(), true, {3, 3, 0}, 3, 3),  // GAP_THRESHOLD
    row(50, fixed(8), no_cooldown(), true, {3, 3, 0}, 3, 3),  // GAP_TREND
    row(51, fixed(8), no_cooldown(), true, {3, 3, 0}, 3, 3),  // POSITION_CHANGE
    row(52, fixed(20), no_cooldown(), true, {1, 3, 0}, 3, 7),  // TYRES_PIT_EXIT
    row(53, one_lap(), laps(5), true, {0, 3, 0}, 3, 2),  // PACE_DROP
    row(54, one_lap(), laps(8), true, {0, 3, 0}, 4, 2),  // PACE_CONSISTENCY
    row(55, one_lap(), per_stint(), true, {0, 3, 0}, 3, 2),  // PACE_DEG_TREND
    row(56, one_lap(), laps(5), true, {0, 3, 0}, 4, 2),  // PACE_ON_TARGET
    row(57, one_lap(), no_cooldown(), true, {0, 3, 3}, 4, 4),  // BRAKE_VERDICT
    row(58, fixed(3), no_cooldown(), false, {0, 0, 0}, 4, 4),  // REFERENCE_CHANGED
    row(59, one_lap(), no_cooldown(), true, {0, 3, 3}, 3, 4),  // PROGRAM_STAGE_START
    row(60, one_lap(), no_cooldown(), true, {0, 3, 3}, 3, 4),  // PROGRAM_OBJECTIVE_MET
    row(61, one_lap(), no_cooldown(), true, {0, 3, 3}, 3, 4),  // PROGRAM_STAGE_COMPLETE
    row(62, one_lap(), no_cooldown(), true, {0, 3, 3}, 3, 4),  // PROGRAM_RUN_BROKEN
    row(63, one_lap(), no_cooldown(), true, {0, 3, 3}, 4, 4),  // PROGRAM_PROGRESS
};

// The catalogue gives the kind for each bit position, so row i of the result is the policy of the
// kind muted by bit i. Changing the catalogue's order therefore changes what a stored mute mask
// means.
constexpr std::array<CalloutPolicy, readout::callout_kind_count> in_mute_bit_order() {
    std::array<CalloutPolicy, readout::callout_kind_count> rows{};
    // Uses the kind number directly as an index, which is right only while policies_by_kind is
    // sorted by kind; the assertion on rows_in_kind_order guarantees that.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = policies_by_kind[readout::callout_catalogue[i]];
    return rows;
}

// Compares each row's own kind with its position, so a line that is inserted, dropped or swapped
// in the table stops the build instead of handing a kind its neighbour's policy.
constexpr bool rows_in_kind_order() {
    for (std::size_t k = 0; k < policies_by_kind.size(); ++k) {
        if (policies_by_kind[k].kind != k) return false;
    }
    return true;
}
static_assert(rows_in_kind_order());

// A kind's mute bit, its row's position in `callout_policies` (the first, as
// a search of the rows by kind would find it); `kNoRow` for a kind without a row.
constexpr std::uint8_t kNoRow = 0xFF;
// Has 256 entries so that any std::uint8_t can be used as an index without a range check.
constexpr std::array<std::uint8_t, 256> rows_by_kind() {
    std::array<std::uint8_t, 256> rows{};
    rows.fill(kNoRow);
    const auto ordered = in_mute_bit_order();
    // Walks backwards so that the lowest position is written last and wins if a kind appeared
    // twice. The decrement sits in the condition because i is unsigned and could not go below
    // zero.
    for (std::size_t i = ordered.size(); i-- > 0;) rows[ordered[i].kind] = static_cast<std::uint8_t>(i);
    return rows;
}
constexpr std::array<std::uint8_t, 256> row_of_kind = rows_by_kind();
// Row positions must stay below kNoRow, or a real row would read as a missing one.
static_assert(readout::callout_kind_count < kNoRow);

}  // namespace

// Its initializer is a constant expression, so the table is filled before any dynamic
// initialization runs. Positions match row_of_kind because both come from in_mute_bit_order.
const std::array<CalloutPolicy, readout::callout_kind_count> callout_policies = in_mute_bit_order();

// The range check comes before the cast, so callout_kind_name is not asked about a number past the
// last kind.
std::optional<std::string_view> kind_name(std::uint8_t kind) {
    if (kind >= kCalloutKindCount) return std::nullopt;
    return callout_kind_name(static_cast<CalloutKind>(kind));
}

// The ranges are inclusive and rely on the numbering of the kinds: one added between flag_crossed
// and flag_checkered becomes live without a change here.
bool is_live_kind(std::uint8_t k) {
    return k == kind::spotter || k == kind::corner_name || (k >= kind::start_ready && k <= kind::one_lap_to_green) ||
           is_pit_service_status_kind(k) || (k >= kind::flag_crossed && k <= kind::flag_checkered) ||
           k == kind::fuel_laps || k == kind::fuel_status;
}

// The pointer refers to the static table, so callers may keep it and must not free it. It is null
// for a kind without a row.
const CalloutPolicy* callout_policy(std::uint8_t kind) {
    const std::uint8_t row = row_of_kind[kind];
    return row == kNoRow ? nullptr : &callout_policies[row];
}

std::optional<std::size_t> mute_bit(std::uint8_t kind) {
    const std::uint8_t row = row_of_kind[kind];
    if (row == kNoRow) return std::nullopt;
    return row;
}

// Combines both profiles so that the override can switch topics off but not on: with gaps on in
// the base and off in the override, gaps end up off, and the reverse gives the same. Without an
// override the base passes through unchanged.
CalloutProfile effective_callout_profile(const CalloutProfile& base, const std::optional<CalloutProfile>& override) {
    if (!override) return base;
    CalloutProfile p;
    p.toggles.flags = base.toggles.flags && override->toggles.flags;
    p.toggles.fuel = base.toggles.fuel && override->toggles.fuel;
    p.toggles.pace = base.toggles.pace && override->toggles.pace;
    p.toggles.gaps = base.toggles.gaps && override->toggles.gaps;
    p.toggles.coaching = base.toggles.coaching && override->toggles.coaching;
    p.toggles.lap_times = base.toggles.lap_times && override->toggles.lap_times;
    // Takes the larger enumerator, so the declaration order of CalloutVerbosity decides which of
    // the two levels wins.
    p.verbosity = std::max(base.verbosity, override->verbosity);
    return p;
}

namespace {

// Without engineer card settings: every topic but the gaps, at normal verbosity.
CalloutProfile profile_without_card_settings() {
    CalloutProfile p;
    // The values are positional and follow the member order of the toggles, so reordering those
    // members would change which topic is off.
    p.toggles = {true, true, true, false, true, true};
    p.verbosity = CalloutVerbosity::Normal;
    return p;
}

// Collects the kinds that CalloutSettings::listed later lets through under listed_or_urgent
// admission. Kinds are added in a fixed order because settings are compared with the vector
// included, so equal cards must give equal lists.
std::vector<std::uint8_t> listed_by_card(const readout::EngineerCardSettings& card) {
    std::vector<std::uint8_t> kinds;
    if (card.spotter_enabled) kinds.push_back(kind::spotter);
    if (card.optional_callouts.flag_blue) kinds.push_back(kind::flag_blue);
    if (card.optional_callouts.fuel_laps) kinds.push_back(kind::fuel_laps);
    if (card.optional_callouts.tyres_pit_exit) kinds.push_back(kind_byte(CalloutKind::TYRES_PIT_EXIT));
    return kinds;
}

// A widget's settings count only when they are of its own kind and valid.
template <readout::WidgetKind K>
const readout::SettingsRecord<K>* usable_settings(const readout::Widget& widget) {
    const auto* settings = widget.settings.get_if<K>();
    // Both failures become a null pointer, leaving callers a single fallback to handle. The null
    // test comes first, so settings of another kind are not validated.
    if (settings == nullptr || readout::validate_widget_settings(widget.settings) != 2) return nullptr;
    return settings;
}

// A disabled widget still supplies its mutes, profile and other options; being disabled only
// clears the card as an output, so voice callouts keep following them.
void take_engineer_card(CalloutSettings& s, const readout::Widget& widget) {
    s.card = widget.enabled;
    const readout::EngineerCardSettings* settings = usable_settings<readout::WidgetKind::EngineerCard>(widget);
    if (settings == nullptr) {
        s.override_profile = profile_without_card_settings();
        // Leaves the remaining fields at their CalloutSettings defaults, so no part of an invalid
        // record is used.
        return;
    }
    // Bit positions follow the row order of callout_policies, which is how CalloutSettings::muted
    // reads them.
    s.mute_mask = settings->disabled_callouts.bits;
    s.override_profile = settings->profile;
    s.wait_for_calm = settings->straights_only;
    s.card_hold_s = settings->display_s;
    s.gap_alerts = settings->gap_alerts;
    s.limiter_reminders = settings->pit_limiter_reminders;
    s.disabled_position_purposes = settings->disabled_position_purposes;
    s.setup_name_patterns = settings->setup_name_patterns;
    s.pit_speeding_tone_enabled = settings->pit_speeding_tone_enabled;
    s.pit_speeding_tone_volume = settings->pit_speeding_tone_volume;
    s.listed_kinds = listed_by_card(*settings);
}

// Unlike the engineer card, a disabled pace widget contributes nothing. An enabled one with
// unusable settings still turns the alerts on, with the default limits.
void take_pace(CalloutSettings& s, const readout::Widget& widget) {
    if (!widget.enabled) return;
    s.pace_alerts_enabled = true;
    if (const readout::PaceSettings* settings = usable_settings<readout::WidgetKind::Pace>(widget)) {
        s.pace_drop_threshold_s = settings->alerts.drop_threshold_s;
        s.pace_deg_slope_s_per_lap = settings->alerts.deg_slope_s_per_lap;
        s.pace_drop_laps = settings->alerts.drop_laps;
    }
}

}  // namespace

// The session kind's topics are those of the engineer card's default profile
// for a scene of that kind.
CalloutProfile session_callout_profile(readout::SceneSessionKind session_kind) {
    // Any session kind other than qualifying and race gets the practice profile.
    switch (session_kind) {
        case readout::SceneSessionKind::Qualify: return readout::qualify_callout_profile();
        case readout::SceneSessionKind::Race: return readout::race_callout_profile();
        default: return readout::practice_callout_profile();
    }
}

// Starts from the session's base profile and lets the widgets fill in the rest. The override stays
// separate here and is merged with the base on each gate_callout call.
CalloutSettings derive_callout_settings(std::span<const readout::Widget> widgets,
                                        readout::SceneSessionKind session_kind, CalloutLanguage language) {
    CalloutSettings s;
    s.base_profile = session_callout_profile(session_kind);
    s.language = language;
    // A valid scene holds one widget of each kind; the first one counts.
    bool card_seen = false;
    bool pace_seen = false;
    for (const readout::Widget& widget : widgets) {
        if (widget.kind == readout::WidgetKind::EngineerCard && !card_seen) {
            card_seen = true;
            take_engineer_card(s, widget);
        } else if (widget.kind == readout::WidgetKind::Pace && !pace_seen) {
            pace_seen = true;
            take_pace(s, widget);
        }
    }
    return s;
}

// Ignores the pace limits while alerts are off on both sides: two settings that differ only in
// pace_drop_laps, 3 against 5, are then equal, but differ once alerts are on.
bool callout_settings_equal(const CalloutSettings& a, const CalloutSettings& b) {
    if (a.pace_alerts_enabled != b.pace_alerts_enabled) return false;
    if (a.pace_alerts_enabled) return a == b;
    // Limits nobody reads: only the rest counts.
    const auto rest = [](const CalloutSettings& s) {
        // A field left out of this tuple does not count as a change while pace alerts are off, so
        // a new setting unrelated to pace has to be added here too.
        return std::tie(s.listed_kinds, s.mute_mask, s.min_gap_ms, s.normal_queue_limit, s.urgent_queue_limit,
                        s.deliveries_per_lap, s.deliveries_per_calm_window, s.base_profile, s.override_profile, s.voice,
                        s.card, s.language, s.talking_hold, s.wait_for_calm, s.card_hold_s, s.gap_alerts,
                        s.gap_update_interval_laps, s.limiter_reminders, s.disabled_position_purposes,
                        s.setup_name_patterns, s.pit_speeding_tone_enabled, s.pit_speeding_tone_volume);
    };
    return rest(a) == rest(b);
}

bool CalloutSettings::listed(std::uint8_t kind) const { return std::ranges::find(listed_kinds, kind) != listed_kinds.end(); }

// Shifts the kind's bit down to position 0: with bit 5 and a mask of 0x20 the result is 1, so the
// kind is muted. A kind without a row reports false here, and gate_callout rejects it on its own.
bool CalloutSettings::muted(std::uint8_t kind) const {
    const std::optional<std::size_t> bit = mute_bit(kind);
    return bit && ((mute_mask >> *bit) & 1U) != 0;
}

namespace {

// Topics without a toggle, such as 6, 7 and 8 in the policy table, count as on.
bool toggle_on(const readout::CalloutToggles& t, std::uint8_t topic) {
    switch (topic) {
        case 0: return t.flags;
        case 1: return t.fuel;
        case 2: return t.pace;
        case 3: return t.gaps;
        case 4: return t.coaching;
        case 5: return t.lap_times;
        default: return true;
    }
}

}  // namespace

// Lower numbers are more urgent. Urgency 0 and 1 skip both the topic toggles and the verbosity, so
// switching flags off does not silence a FLAG_BLACK callout sent at urgency 1.
bool topic_and_verbosity_pass(const CalloutProfile& profile, const CalloutPolicy& row, std::uint8_t urgency) {
    if (urgency < 2) return true;
    if (!toggle_on(profile.toggles, row.topic)) return false;
    switch (profile.verbosity) {
        case CalloutVerbosity::Normal: return true;
        // At quiet verbosity a gap callout of urgency 3 is dropped, while a lap time of urgency 3
        // passes if its toggle is on.
        case CalloutVerbosity::Quiet: return urgency == 2 || row.topic == kTopicLapTimes;
        default: return false;
    }
}

// Returns the verdict of the first check that fails, in the order mute and session, topic and
// verbosity, output. A muted callout of a switched-off topic is thus reported as muted_or_session.
GateVerdict gate_callout(const CalloutSettings& settings, std::uint8_t kind, std::uint8_t urgency,
                         std::uint8_t session_type) {
    const CalloutProfile profile = effective_callout_profile(settings.base_profile, settings.override_profile);
    // A callout without a kind is decided here, before any row lookup. It needs urgency 3, normal
    // verbosity and voice; an enabled card alone does not admit it.
    if (kind == kNoKind) {
        if (urgency != 3) return GateVerdict::muted_or_session;
        if (profile.verbosity != CalloutVerbosity::Normal) return GateVerdict::topic_or_verbosity;
        return settings.voice ? GateVerdict::admitted : GateVerdict::no_output;
    }
    const CalloutPolicy* row = callout_policy(kind);
    if (row == nullptr || settings.muted(kind)) return GateVerdict::muted_or_session;
    // Session types past the end of the admission array are treated as never, which also keeps the
    // index in bounds.
    const Admission mode = session_type < row->admission.size() ? row->admission[session_type] : Admission::never;
    // The comparison is strict: with FLAG_BLUE's threshold of 2, urgency 1 counts as urgent and 2
    // does not. A threshold of 0, as for SPOTTER, makes no callout urgent, so only the list can
    // admit it under listed_or_urgent.
    const bool urgent = urgency < row->urgency_threshold;
    switch (mode) {
        case Admission::always: break;
        case Admission::listed_or_urgent:
            if (!settings.listed(kind) && !urgent) return GateVerdict::muted_or_session;
            break;
        case Admission::urgent:
            if (!urgent) return GateVerdict::muted_or_session;
            break;
        default: return GateVerdict::muted_or_session;
    }
    if (!topic_and_verbosity_pass(profile, *row, urgency)) return GateVerdict::topic_or_verbosity;
    // The card takes any kind, while voice needs a speakable row. REFERENCE_CHANGED is not
    // speakable, so without a card it ends as no_output.
    if (settings.card || (settings.voice && row->speakable)) return GateVerdict::admitted;
    return GateVerdict::no_output;
}

// Truncates to whole milliseconds and clamps first, because converting a double outside the
// integer's range is undefined. NaN and negative values become 0, and infinity becomes the
// maximum.
std::uint64_t whole_ms(double ms) {
    if (std::isnan(ms) || ms <= 0.0) return 0;
    // The literal is 2 to the power of 64, the first value that no longer fits.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// An estimate of 92.5 seconds gives 92500. Only a missing estimate uses the fallback; NaN or a
// negative one gives 0 through whole_ms.
std::uint64_t lap_time_ms(std::optional<double> estimate_s) {
    return estimate_s ? whole_ms(*estimate_s * 1000.0) : kLapTimeWithoutEstimateMs;
}

namespace {

// Puts the kind in the high byte and the variant in the low byte, so different pairs cannot share
// a key: kind 53 with variant 2 gives 53 * 256 + 2 = 13570.
constexpr std::uint16_t cooldown_key(std::uint8_t kind, std::uint8_t variant) {
    return static_cast<std::uint16_t>((kind << 8U) | variant);
}

}  // namespace

// Tells whether the last write for this kind and variant still blocks a repeat. Variants cool
// independently, and a pair that was never written is free.
bool CooldownMap::cooling(std::uint8_t kind, std::uint8_t variant, const CooldownClock& clock) const {
    const auto found = entries_.find(cooldown_key(kind, variant));
    const CalloutPolicy* row = callout_policy(kind);
    if (found == entries_.end() || row == nullptr) return false;
    const CooldownEntry& entry = found->second;
    const std::uint64_t since = elapsed_ms(clock.now_ms, entry.at_ms);
    switch (row->cooldown) {
        case CooldownRule::laps:
            if (clock.lap_timing_valid && entry.lap_timing_valid) {
                // A PACE_DROP written on lap 10 with a 5 lap cooldown blocks laps 10 to 14 and is
                // free on lap 15. If the lap counter has gone back, the difference is taken as 0
                // instead of wrapping, so the callout stays blocked.
                return (clock.lap > entry.lap ? clock.lap - entry.lap : 0U) < row->cooldown_laps;
            }
            // Without valid lap timing at both moments, laps are converted to time with the
            // current estimate: 5 laps of 90 seconds block for 450 seconds.
            return since < mul_ms(row->cooldown_laps, lap_time_ms(clock.lap_time_estimate_s));
        case CooldownRule::seconds: return since < mul_ms(row->cooldown_seconds, 1'000);
        // Blocks until the stint number differs from the stored one, however much time passes.
        case CooldownRule::per_stint: return entry.stint == clock.stint;
        default: return false;
    }
}

// Replaces any earlier entry, which restarts the cooldown. It stores the lap, time and stint
// together, so cooling can apply whichever rule the row has.
void CooldownMap::write(std::uint8_t kind, std::uint8_t variant, const CooldownClock& clock) {
    entries_[cooldown_key(kind, variant)] = {clock.lap_timing_valid, clock.lap, clock.now_ms, clock.stint};
}

// Keeps set_ and order_ holding the same keys, with the oldest at the front. A known key returns
// early without moving, so eviction follows first insertion and not latest use.
void DedupeKeys::remember(const std::string& key) {
    if (!set_.insert(key).second) return;
    order_.push_back(key);
    if (order_.size() > kDedupeKeys) {
        // The set entry must go first, because pop_front destroys the string that names it.
        set_.erase(order_.front());
        order_.pop_front();
    }
}

// Both containers have to be emptied together, or a key left in one would break the match that
// remember relies on.
void DedupeKeys::clear() {
    set_.clear();
    order_.clear();
}

// Turns the row's expiry rule into an absolute time. The flag in the result is true for the two
// lap-based rules and false for a fixed number of seconds.
CalloutDeadline expiry_deadline(const CalloutPolicy& row, std::uint64_t now_ms, std::optional<double> lap_time_s,
                                std::optional<double> lap_fraction) {
    switch (row.expiry) {
        case ExpiryRule::one_lap: return {add_ms(now_ms, lap_time_ms(lap_time_s)), true};
        case ExpiryRule::rest_of_lap: {
            double left = 1.0;
            // Subtracting the floor keeps only the position within the lap, so 1.25 counts as 0.25
            // and leaves 0.75. A missing or non-finite fraction counts as a whole lap left.
            if (lap_fraction && std::isfinite(*lap_fraction)) left = 1.0 - (*lap_fraction - std::floor(*lap_fraction));
            const double lap = static_cast<double>(lap_time_ms(lap_time_s));
            // Allows a quarter more than the estimated remainder plus 2 seconds. With an 80 second
            // lap at fraction 0.75, 80000 * 0.25 * 1.25 is 25000, so the deadline lies 27000 ms
            // ahead.
            return {add_ms(now_ms, add_ms(whole_ms(lap * left * 1.25), 2'000)), true};
        }
        default: return {add_ms(now_ms, mul_ms(row.expiry_seconds, 1'000)), false};
    }
}

}  // namespace zv::callouts
