#pragma once

// The fixed admission policy of every call-out kind, the settings the
// scheduler reads, and the four admission rules built on them: the gate, the
// cooldown, the duplicate filter and the deadline. Times are milliseconds of
// the scheduler's monotonic clock; sums saturate and differences stop at 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "callouts/kind.hpp"
#include "callouts/payload.hpp"
#include "live/counters.hpp"
#include "readout/scene/callout_kind.hpp"
#include "readout/scene/engineer_card_settings.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::callouts {

// Kinds travel as their byte (0..63); 64 is "no kind", used only by the
// telemetry confirmation.
constexpr std::uint8_t kind_byte(CalloutKind k) { return static_cast<std::uint8_t>(k); }
inline constexpr std::uint8_t kNoKind = kNoCalloutKind;

// The kinds the scheduler's own rules name.
namespace kind {
inline constexpr std::uint8_t spotter = kind_byte(CalloutKind::SPOTTER);
inline constexpr std::uint8_t corner_name = kind_byte(CalloutKind::CORNER_NAME);
inline constexpr std::uint8_t start_ready = kind_byte(CalloutKind::START_READY);
inline constexpr std::uint8_t start_go = kind_byte(CalloutKind::START_GO);
inline constexpr std::uint8_t green_held = kind_byte(CalloutKind::GREEN_HELD);
inline constexpr std::uint8_t one_lap_to_green = kind_byte(CalloutKind::ONE_LAP_TO_GREEN);
inline constexpr std::uint8_t personal_incidents = kind_byte(CalloutKind::PERSONAL_INCIDENTS);
inline constexpr std::uint8_t pit_entry_recap = kind_byte(CalloutKind::PIT_ENTRY_RECAP);
inline constexpr std::uint8_t pit_service_working = kind_byte(CalloutKind::PIT_SERVICE_WORKING);
inline constexpr std::uint8_t pit_service_cannot_fix = kind_byte(CalloutKind::PIT_SERVICE_CANNOT_FIX);
inline constexpr std::uint8_t flag_crossed = kind_byte(CalloutKind::FLAG_CROSSED);
inline constexpr std::uint8_t flag_black = kind_byte(CalloutKind::FLAG_BLACK);
inline constexpr std::uint8_t flag_yellow = kind_byte(CalloutKind::FLAG_YELLOW);
inline constexpr std::uint8_t flag_green = kind_byte(CalloutKind::FLAG_GREEN);
inline constexpr std::uint8_t flag_blue = kind_byte(CalloutKind::FLAG_BLUE);
inline constexpr std::uint8_t flag_white = kind_byte(CalloutKind::FLAG_WHITE);
inline constexpr std::uint8_t flag_checkered = kind_byte(CalloutKind::FLAG_CHECKERED);
inline constexpr std::uint8_t pit_limiter = kind_byte(CalloutKind::PIT_LIMITER);
inline constexpr std::uint8_t pit_speeding = kind_byte(CalloutKind::PIT_SPEEDING);
inline constexpr std::uint8_t pit_service_requests = kind_byte(CalloutKind::PIT_SERVICE_REQUESTS);
inline constexpr std::uint8_t quali_last_chance = kind_byte(CalloutKind::QUALI_LAST_CHANCE);
inline constexpr std::uint8_t lap_time = kind_byte(CalloutKind::LAP_TIME);
inline constexpr std::uint8_t fuel_laps = kind_byte(CalloutKind::FUEL_LAPS);
inline constexpr std::uint8_t fuel_status = kind_byte(CalloutKind::FUEL_STATUS);
inline constexpr std::uint8_t gap_update = kind_byte(CalloutKind::GAP_UPDATE);
inline constexpr std::uint8_t pace_drop = kind_byte(CalloutKind::PACE_DROP);
inline constexpr std::uint8_t reference_changed = kind_byte(CalloutKind::REFERENCE_CHANGED);
}  // namespace kind

// The upper-snake name of a kind, or nothing for "no kind" and beyond.
std::optional<std::string_view> kind_name(std::uint8_t kind);

// The pit service status kinds, PIT_SERVICE_WORKING to PIT_SERVICE_CANNOT_FIX.
constexpr bool is_pit_service_status_kind(std::uint8_t k) {
    return k >= kind::pit_service_working && k <= kind::pit_service_cannot_fix;
}

// Kinds whose queued, in-flight and shown call-outs are checked again against
// the live context and the gates.
bool is_live_kind(std::uint8_t kind);

enum class ExpiryRule : std::uint8_t { fixed = 0, one_lap = 1, rest_of_lap = 2 };
enum class CooldownRule : std::uint8_t { none = 0, laps = 1, seconds = 2, per_stint = 3 };

// How a session type admits a kind: always, only when listed or more urgent
// than the threshold, only when more urgent than the threshold, never.
enum class Admission : std::uint8_t { always = 0, listed_or_urgent = 1, urgent = 2, never = 3 };

// The profile toggle a kind answers to: flags, fuel, pace, gaps, coaching,
// lap times; 6 and above answer to none.
inline constexpr std::uint8_t kTopicLapTimes = 5;
inline constexpr std::uint8_t kTopicNone = 6;

struct CalloutPolicy {
    ExpiryRule expiry = ExpiryRule::fixed;
    std::uint16_t expiry_seconds = 0;
    CooldownRule cooldown = CooldownRule::none;
    std::uint8_t cooldown_laps = 0;
    std::uint16_t cooldown_seconds = 0;
    bool speakable = true;
    std::array<Admission, 3> admission{};  // practice, qualifying, race
    std::uint8_t urgency_threshold = 0;
    std::uint8_t spare = 5;  // 1 for FUEL_LAPS; no rule reads it
    std::uint8_t topic = kTopicNone;
    std::uint8_t kind = 0;
};

// The 64 rows in mute-bit order: a kind's mute bit is its row's position,
// which is its position in the engineer card's call-out catalogue.
extern const std::array<CalloutPolicy, readout::callout_kind_count> callout_policies;

// The row of a kind, found by its kind field; none for "no kind".
const CalloutPolicy* callout_policy(std::uint8_t kind);
// The kind's mute bit, or none without a row.
std::optional<std::size_t> mute_bit(std::uint8_t kind);

using readout::CalloutProfile;
using readout::CalloutVerbosity;

// Without an override the base; otherwise a toggle is on only when on in
// both, and the stricter verbosity wins.
CalloutProfile effective_callout_profile(const CalloutProfile& base, const std::optional<CalloutProfile>& override);

// The settings block the scheduler reads; replaced whole by the tick.
struct CalloutSettings {
    std::vector<std::uint8_t> listed_kinds;
    std::uint64_t mute_mask = 0;  // bit i mutes the kind of row i
    std::uint64_t min_gap_ms = 8'000;
    std::uint64_t normal_queue_limit = 3;
    std::uint64_t urgent_queue_limit = 2;
    std::uint32_t deliveries_per_lap = 4;
    std::uint32_t deliveries_per_calm_window = 1;
    // The profile of the scene's session kind, which the card's own profile
    // narrows (`session_callout_profile`).
    CalloutProfile base_profile;
    std::optional<CalloutProfile> override_profile;
    bool voice = true;
    // The engineer card widget's enabled flag: call-outs are shown on it.
    bool card = false;
    CalloutLanguage language = CalloutLanguage::english;
    bool talking_hold = true;
    // The card's "straightsOnly": a card waits for a calm stretch.
    bool wait_for_calm = true;
    // The card's "displayS": seconds a card stays up.
    std::uint32_t card_hold_s = 8;
    readout::GapAlertSettings gap_alerts;
    std::uint32_t gap_update_interval_laps = 3;
    readout::LimiterReminders limiter_reminders;
    readout::DisabledPositionPurposes disabled_position_purposes;
    readout::SetupNamePatterns setup_name_patterns = readout::default_setup_name_patterns();
    bool pit_speeding_tone_enabled = false;
    std::uint8_t pit_speeding_tone_volume = 50;
    // The pace widget's alert limits; off without an enabled pace widget.
    bool pace_alerts_enabled = false;
    double pace_drop_threshold_s = 0.4;
    double pace_deg_slope_s_per_lap = 0.08;
    std::uint8_t pace_drop_laps = 2;

    // Every field, the pace limits included; `callout_settings_equal` is the
    // comparison that decides a reconfiguration (a new field joins its list).
    bool operator==(const CalloutSettings&) const = default;

    bool listed(std::uint8_t kind) const;
    bool muted(std::uint8_t kind) const;
};

// The profile a session kind allows: practice everything but fuel, qualifying
// only flags and coaching and quietly, the race everything but lap times.
CalloutProfile session_callout_profile(readout::SceneSessionKind session_kind);

// The settings the tick installs from the widgets of the scene chosen for
// the session kind. The engineer card widget (enabled or not) gives its
// settings when they are its own and valid, else the card's defaults: the
// mute mask, the profile that narrows the session kind's, the calm and hold
// settings, the gap alerts, the pit reminders and tone, the setup name
// patterns and the optional kinds (the spotter, blue flags, fuel laps and
// tyres at pit exit) it lists; its enabled flag switches the card on. An
// enabled pace widget switches the pace alerts on with its limits.
CalloutSettings derive_callout_settings(std::span<const readout::Widget> widgets,
                                        readout::SceneSessionKind session_kind, CalloutLanguage language);
// Equal for the scheduler: every field, except that the pace limits count
// only while both have the pace alerts on.
bool callout_settings_equal(const CalloutSettings& old_settings, const CalloutSettings& new_settings);

enum class GateVerdict : std::uint8_t {
    muted_or_session = 0,    // the mute mask or the session type's admission mode
    topic_or_verbosity = 1,  // the profile's topic switch or its verbosity
    no_output = 2,           // neither the voice nor the card may carry it
    admitted = 3,
};

// An urgency below 2 always passes; otherwise the row's topic switch must
// be on, and quiet lets through only urgency 2 and lap times.
bool topic_and_verbosity_pass(const CalloutProfile& profile, const CalloutPolicy& row, std::uint8_t urgency);

// The gate for a kind at an urgency in a session type (0 practice, 1
// qualifying, 2 race); `kNoKind` is the telemetry confirmation's gate, and a
// kind without a row is refused.
GateVerdict gate_callout(const CalloutSettings& settings, std::uint8_t kind, std::uint8_t urgency,
                         std::uint8_t session_type);

// Saturating time arithmetic: the largest value stands for never.
constexpr std::uint64_t add_ms(std::uint64_t a, std::uint64_t b) { return live::saturating_add(a, b); }
constexpr std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }
// Now plus what is left of a span of `span_ms` for a reading `age_ms` old.
constexpr std::uint64_t age_adjusted(std::uint64_t now_ms, std::uint64_t span_ms, std::uint64_t age_ms) {
    return add_ms(now_ms, span_ms > age_ms ? span_ms - age_ms : 0);
}
constexpr std::uint64_t mul_ms(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}
// Whole milliseconds of a floating count: not a number and negatives give
// 0, too large the largest value.
std::uint64_t whole_ms(double ms);

// The lap time the lap-based rules use: the estimate in whole milliseconds,
// 120,000 ms without one.
inline constexpr std::uint64_t kLapTimeWithoutEstimateMs = 120'000;
std::uint64_t lap_time_ms(std::optional<double> estimate_s);

// What the cooldown remembers of the last accepted candidate of a (kind,
// variant byte).
struct CooldownEntry {
    bool lap_timing_valid = false;
    std::uint32_t lap = 0;
    std::uint64_t at_ms = 0;
    std::uint32_t stint = 0;
};

// The lap timing and stint as the cooldown reads them on this tick.
struct CooldownClock {
    std::uint64_t now_ms = 0;
    bool lap_timing_valid = false;
    std::uint32_t lap = 0;
    std::uint32_t stint = 0;
    std::optional<double> lap_time_estimate_s;
};

class CooldownMap {
public:
    // Whether a candidate of (kind, variant) is still cooling down.
    bool cooling(std::uint8_t kind, std::uint8_t variant, const CooldownClock& clock) const;
    // Every accepted candidate writes its entry, whatever its rule.
    void write(std::uint8_t kind, std::uint8_t variant, const CooldownClock& clock);
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }

private:
    std::map<std::uint16_t, CooldownEntry> entries_;
};

// The keys already admitted, forgotten oldest first beyond 512.
inline constexpr std::size_t kDedupeKeys = 512;

class DedupeKeys {
public:
    bool contains(const std::string& key) const { return set_.contains(key); }
    void remember(const std::string& key);
    void clear();
    std::size_t size() const { return order_.size(); }

private:
    std::unordered_set<std::string> set_;
    std::deque<std::string> order_;
};

// A deadline before the family caps: now plus the expiry rule's duration,
// and whether it was derived from a lap time.
struct CalloutDeadline {
    std::uint64_t at_ms = 0;
    bool lap_bound = false;
};

// `lap_fraction` is the driver's lap-distance fraction, none or not finite
// when the context has no lap position.
CalloutDeadline expiry_deadline(const CalloutPolicy& row, std::uint64_t now_ms, std::optional<double> lap_time_s,
                                std::optional<double> lap_fraction);

}  // namespace zv::callouts
