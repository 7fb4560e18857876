/*
 * Turns one copied iRacing row, with its channel binding and the parsed session info, into a
 * LiveFrame and the FrameDetail behind it. A value passes through two stages: a bounds-checked
 * read that yields bits or an issue, then a rule that yields a ChannelCheck, so a bad channel
 * marks its own field and does not stop the frame. decode_iracing_frame drives the order: core
 * scalars first, then the session clock, the frame's fields, the per-car rows, and last the
 * scoring block, which is built from the frame and rows made before it. The rules are compile-time
 * tables that run parallel to kScalarChannels, so both must be changed together. attach_detail
 * runs on a filled detail and ties the readings and the detail to the frame with shared ownership.
 */
#include "live/iracing/decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "live/adapters.hpp"
#include "live/channel_checks.hpp"

namespace zv::live::iracing {

namespace {

// ---- reading one value ------------------------------------------------------------

template <class T>
struct Read {
    // Starts as no_value, so a Read that nothing has filled is not taken for a reading of 0.
    ChannelRead read = ChannelRead::no_value;
    T value{};
};

// Folds the expected into a plain pair, so the checks can take status and bits together. The cast
// here and the one back in `failed` rely on ChannelRead and ChannelIssue numbering the issues
// alike; a value added to one enum needs its match in the other. After a failure the value is zero
// and means nothing.
template <class T>
Read<T> from_expected(const std::expected<T, ChannelIssue>& got) {
    if (!got) return {static_cast<ChannelRead>(got.error()), T{}};
    return {ChannelRead::read, *got};
}

// `index` is a place in kScalarChannels. read_channel tests that sizeof(T) bytes fit in the row,
// not that T suits the channel, so the caller must pick T by kind: one byte for bools,
// std::uint32_t for four-byte types, double for doubles.
template <class T>
Read<T> scalar(Row row, const ChannelBinding& binding, std::size_t index) {
    return from_expected(read_channel<T>(row, binding.scalar(index)));
}

// Reads element 0 of a one-element array. An unbound session channel is an empty optional with no
// reason attached, so one published with the wrong type reads as not published, just like an
// absent one.
template <class T>
Read<T> session_value(Row row, const ChannelBinding& binding, std::size_t index) {
    return from_expected(read_array_element<T>(row, binding.session[index], 0));
}

// Only for a read that failed: the status is turned straight into the issue, so callers test for
// ChannelRead::read first.
ChannelCheck failed(ChannelRead read) { return ChannelCheck::invalid(static_cast<ChannelIssue>(read)); }

float as_f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// A bool is one byte: 0 false, 1 true; any other byte is unreadable.
ChannelCheck check_bool(Read<std::uint8_t> r) {
    if (r.read != ChannelRead::read) return failed(r.read);
    // The offending byte is kept in the invalid check: a byte of 2 gives unreadable with 2 beside
    // it.
    return r.value <= 1 ? ChannelCheck::valid_u32(r.value) : ChannelCheck::invalid(ChannelIssue::unreadable, r.value);
}

// ---- the scalar rules -------------------------------------------------------------

enum class Rule : std::uint8_t {
    // The raw rules are the fallback in kRules for a channel that kRuleSpecs and the tyre rules do
    // not cover.
    raw_int,   // int carried as read
    raw_bits,  // bit field carried as read
    boolean,
    finite,
    range,
    fraction,
    fraction_complement,
    pct,
    hour_span,
    index,
    slot,
    small_magnitude,
    to_50000,
    brake_line,  // bar × 100, then range
    surface,     // -1 to 3 as value + 1
    speed,       // range, negatives stored as 0
    session_time,
    double_finite,
    signed_hour,  // a delta gated by its _OK flag, decoded after the flags
};

// One line of the rule table. `range` counts only for the range, brake_line and speed rules; for
// the others it stays at its default and is not looked at.
struct RuleSpec {
    std::string_view name;
    Rule rule;
    ChannelRange range{};
};

// Stands in for "no upper limit" in a range: no finite float lies above it, so only the lower
// bound sorts finite readings.
constexpr float kLargestFloat = std::numeric_limits<float>::max();

// The order of the lines is free, since kRules matches them by name. A new float channel needs a
// line here: without one it gets the raw int rule, for which check_f32 has no case, and its check
// never comes out valid. An int or bit field may be left out and is then carried as read.
constexpr auto kRuleSpecs = std::to_array<RuleSpec>({
    {"Speed", Rule::speed, {-0.05, 150.0}},
    {"Brake", Rule::fraction},
    {"Throttle", Rule::fraction},
    {"Lap", Rule::index},
    {"LapDistPct", Rule::pct},
    {"SessionTime", Rule::session_time},
    {"LapCompleted", Rule::index},
    {"LapLastLapTime", Rule::hour_span},
    {"LapCurrentLapTime", Rule::hour_span},
    {"IsOnTrack", Rule::boolean},
    {"OnPitRoad", Rule::boolean},
    {"FuelLevel", Rule::range, {0.0, 2000.0}},
    {"IsDiskLoggingEnabled", Rule::boolean},
    {"dcBrakeBias", Rule::finite},
    {"dcABS", Rule::finite},
    {"dcTractionControl", Rule::finite},
    {"dcTractionControl2", Rule::finite},
    {"dcFuelMixture", Rule::finite},
    {"PitSvFlags", Rule::raw_bits},
    {"PitSvFuel", Rule::range, {0.0, kLargestFloat}},
    {"dpFuelAutoFillActive", Rule::boolean},
    {"PitSvLFP", Rule::range, {0.0, kLargestFloat}},
    {"PitSvRFP", Rule::range, {0.0, kLargestFloat}},
    {"PitSvLRP", Rule::range, {0.0, kLargestFloat}},
    {"PitSvRRP", Rule::range, {0.0, kLargestFloat}},
    {"SteeringWheelAngle", Rule::range, {-50.0, 50.0}},
    {"SteeringWheelAngleMax", Rule::finite},
    {"Clutch", Rule::fraction_complement},
    {"ClutchRaw", Rule::fraction_complement},
    {"BrakeRaw", Rule::fraction},
    {"ThrottleRaw", Rule::fraction},
    {"BrakeABSactive", Rule::boolean},
    {"LFbrakeLinePress", Rule::brake_line, {0.0, 100000.0}},
    {"RFbrakeLinePress", Rule::brake_line, {0.0, 100000.0}},
    {"LRbrakeLinePress", Rule::brake_line, {0.0, 100000.0}},
    {"RRbrakeLinePress", Rule::brake_line, {0.0, 100000.0}},
    {"SteeringWheelPctTorqueSign", Rule::small_magnitude},
    {"SteeringWheelPctTorque", Rule::small_magnitude},
    {"RPM", Rule::range, {0.0, 30000.0}},
    {"YawRate", Rule::range, {-50.0, 50.0}},
    {"LatAccel", Rule::range, {-200.0, 200.0}},
    {"LongAccel", Rule::range, {-200.0, 200.0}},
    {"LapDeltaToBestLap", Rule::signed_hour},
    {"LapDeltaToSessionBestLap", Rule::signed_hour},
    {"LapDeltaToBestLap_OK", Rule::boolean},
    {"LapDeltaToSessionBestLap_OK", Rule::boolean},
    {"LapBestLapTime", Rule::hour_span},
    {"PlayerTrackSurface", Rule::surface},
    {"IsReplayPlaying", Rule::boolean},
    {"ReplayPlaySlowMotion", Rule::boolean},
    {"ReplaySessionTime", Rule::double_finite},
    {"CarLeftRight", Rule::raw_bits},
    {"EngineWarnings", Rule::raw_bits},
    {"FuelUsePerHour", Rule::range, {0.0, 10000.0}},
    {"FuelLevelPct", Rule::fraction},
    {"PlayerCarPosition", Rule::slot},
    {"PlayerCarClassPosition", Rule::slot},
    {"TrackTempCrew", Rule::range, {-80.0, 1000.0}},
    {"AirTemp", Rule::range, {-80.0, 1000.0}},
    {"WeatherDeclaredWet", Rule::boolean},
    {"Precipitation", Rule::fraction},
    {"RelativeHumidity", Rule::fraction},
    {"FogLevel", Rule::fraction},
    {"WindVel", Rule::range, {0.0, 200.0}},
    {"WindDir", Rule::range, {-6.2831855, 6.2831855}},
    {"SessionTimeOfDay", Rule::range, {0.0, 604800.0}},
    {"CarDistAhead", Rule::to_50000},
    {"CarDistBehind", Rule::to_50000},
});

// A misspelt name in the rules would silently leave its channel raw.
static_assert([] {
    for (const RuleSpec& spec : kRuleSpecs) {
        if (std::ranges::none_of(kScalarChannels, [&](const ChannelSpec& c) { return c.name == spec.name; })) {
            return false;
        }
    }
    return true;
}());

// The tyre channels sit in the scalar table wheel by wheel (LF, RF, LR, RR),
// each as tempCL, tempCM, tempCR, pressure, coldPressure, wearL, wearM, wearR.
constexpr std::size_t kTyreFirst = scalar_index("LFtempCL");
constexpr std::size_t kTyreChannelsPerWheel = 8;
// These two asserts pin the second wheel's start at first + 8 and the last wear value at first +
// 31. The order of the eight channels within a wheel is not tested, so a change there must be
// carried into tyre_rule, decode_wheel and decode_core_values.
static_assert(scalar_index("RFtempCL") == kTyreFirst + kTyreChannelsPerWheel);
static_assert(scalar_index("RRwearR") == kTyreFirst + 4 * kTyreChannelsPerWheel - 1);

// Picks the rule by a channel's place within its wheel: 0 to 2 are temperatures, 3 and 4
// pressures, 5 to 7 wear. The name is left empty, so a tyre channel listed in kRuleSpecs would
// find no match and keep the rule from here.
constexpr RuleSpec tyre_rule(std::size_t offset) {
    if (offset < 3) return {{}, Rule::range, {-80.0, 1000.0}};
    if (offset < 5) return {{}, Rule::range, {0.0, 2000.0}};
    return {{}, Rule::fraction};
}

// Each scalar channel's rule by its table index; channels without an entry
// (ints and bit fields carried as read) keep theirs raw.
constexpr auto kRules = [] {
    std::array<RuleSpec, kScalarChannels.size()> rules{};
    for (std::size_t i = 0; i < rules.size(); ++i) {
        rules[i] = {kScalarChannels[i].name,
                    kScalarChannels[i].kind == ChannelKind::bit_field ? Rule::raw_bits : Rule::raw_int};
        if (i >= kTyreFirst && i < kTyreFirst + 4 * kTyreChannelsPerWheel) {
            // The remainder makes all four wheels share one set of rules. RFpressure sits at
            // kTyreFirst + 11, and 11 % 8 is 3, which gives the pressure range of 0 to 2000.
            rules[i] = tyre_rule((i - kTyreFirst) % kTyreChannelsPerWheel);
        }
    }
    // Runs after the defaults are in place, because a match replaces the whole entry. Being done
    // at compile time, the search by name costs a read nothing: decode_scalar just indexes the
    // result.
    for (const RuleSpec& spec : kRuleSpecs) {
        for (RuleSpec& rule : rules) {
            if (rule.name == spec.name) rule = spec;
        }
    }
    return rules;
}();

// Reinterprets the four bytes as a float and hands them on with the read status. After a failed
// read the value is 0.0, so the check must go by the status and not by the number.
ChannelCheck check_f32(const RuleSpec& spec, Read<std::uint32_t> r) {
    const float v = as_f32(r.value);
    switch (spec.rule) {
        case Rule::finite: return check_channel_finite(r.read, v);
        case Rule::range: return check_channel_range(r.read, v, spec.range);
        case Rule::fraction: return check_channel_fraction(r.read, v);
        case Rule::fraction_complement: return check_channel_fraction_complement(r.read, v);
        case Rule::pct: return check_channel_pct(r.read, v);
        case Rule::hour_span: return check_channel_hour_span(r.read, v);
        case Rule::small_magnitude: return check_channel_small_magnitude(r.read, v);
        case Rule::to_50000: return check_channel_to_50000(r.read, v);
        // The range bounds the scaled number, not the channel's own: 12.5 bar is checked as 1250,
        // and the limit of 100000 is reached at 1000 bar.
        case Rule::brake_line: return check_channel_range(r.read, v * 100.0f, spec.range);
        case Rule::speed: {
            const ChannelCheck checked = check_channel_range(r.read, v, spec.range);
            // A car at rest or rolling back a little can read just below zero. The range lets a
            // value such as -0.03 through and it is stored as 0.0, so users of a valid speed need
            // not handle a negative one.
            return checked.is_valid() && checked.f32() < 0.0f ? ChannelCheck::valid_f32(0.0f) : checked;
        }
        default: break;
    }
    return failed(r.read);
}

// Serves ints and bit fields alike, since both arrive as four raw bytes. The status is tested once
// at the top, so the rules below work on bits that were really read.
ChannelCheck check_i32(const RuleSpec& spec, Read<std::uint32_t> r) {
    if (r.read != ChannelRead::read) return failed(r.read);
    const auto v = static_cast<std::int32_t>(r.value);
    switch (spec.rule) {
        case Rule::index: return check_channel_index(r.read, v);
        case Rule::slot: return check_channel_slot(r.read, r.value);
        // Shifted by one to fit an unsigned code: -1 becomes 0 and 3 becomes 4. Whoever compares a
        // surface check must use the shifted scale. A value outside the range keeps its unshifted
        // bits in the invalid check.
        case Rule::surface:
            return v >= -1 && v <= 3 ? ChannelCheck::valid_u32(static_cast<std::uint32_t>(v + 1))
                                     : ChannelCheck::invalid(ChannelIssue::out_of_range, r.value);
        case Rule::raw_bits: return ChannelCheck::valid_u32(r.value);
        default: return ChannelCheck::valid_i32(v);
    }
}

// A double that must be finite (and, for the session time, not negative):
// the check holds it as f32, `full` at full width when valid.
ChannelCheck check_double(Read<double> r, bool non_negative, std::optional<double>& full) {
    // Cleared before any return, so a failed read cannot leave the value of an earlier one behind.
    full.reset();
    if (r.read != ChannelRead::read) return failed(r.read);
    const double v = r.value;
    if (!std::isfinite(v)) return ChannelCheck::invalid_f32(ChannelIssue::non_finite, static_cast<float>(v));
    if (non_negative && v < 0.0) return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, static_cast<float>(v));
    // Adding 0.0 turns a negative zero into a plain zero. Negative zero passes the test above,
    // because -0.0 < 0.0 is false.
    full = v + 0.0;
    // The float in the check is the coarse copy: near 100000 seconds neighbouring floats are 1/128
    // s apart. Whatever needs exact time must take `full`.
    return ChannelCheck::valid_f32(static_cast<float>(v));
}

// The channel's kind chooses the reader and its width first; the rule then only chooses among the
// float checks or among the int checks. `index` must be below kScalarChannels.size(), as neither
// table is bounds-checked here.
ChannelCheck decode_scalar(Row row, const ChannelBinding& binding, std::size_t index) {
    const RuleSpec& spec = kRules[index];
    switch (kScalarChannels[index].kind) {
        case ChannelKind::bool_value: return check_bool(scalar<std::uint8_t>(row, binding, index));
        case ChannelKind::float_value: return check_f32(spec, scalar<std::uint32_t>(row, binding, index));
        case ChannelKind::int_value:
        case ChannelKind::bit_field: return check_i32(spec, scalar<std::uint32_t>(row, binding, index));
        default: break;
    }
    // The full-width value is dropped on this path. decode_core_values decodes the two time
    // channels a second time to keep it.
    std::optional<double> unused;
    return check_double(scalar<double>(row, binding, index), false, unused);
}

// The delta while its _OK flag reads 1; the flag's own issue when it is unusable.
ChannelCheck gated_delta(Row row, const ChannelBinding& binding, std::size_t delta, ChannelCheck ok) {
    // `ok` must already be decoded, which is why decode_core_values leaves the deltas until after
    // its main loop. check_bool has let only 0 or 1 through, so comparing with 1 settles the gate,
    // and a flag of 0 is passed on as a closed gate and not as a failure.
    if (!ok.is_valid()) return ChannelCheck::invalid(ok.issue());
    const auto r = scalar<std::uint32_t>(row, binding, delta);
    return check_channel_signed_hour(r.read, as_f32(r.value), ok.u32() == 1);
}

// Steering as a share of full lock with the sign turned round: an angle of -1.5 with a maximum of
// 3.0 gives 0.5. When both channels are bad, the angle's issue is the one reported.
ChannelCheck steering_input(ChannelCheck angle, ChannelCheck max_lock) {
    if (!angle.is_valid()) return ChannelCheck::invalid(angle.issue());
    if (!max_lock.is_valid()) return ChannelCheck::invalid(max_lock.issue());
    // Guards the division. Written as a negated comparison, it refuses zero, negatives and NaN in
    // one test, and the invalid check carries the maximum that was refused.
    if (!(max_lock.f32() > 0.0f)) return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, max_lock.f32());
    const float input = -angle.f32() / max_lock.f32();
    // A tiny but positive maximum can still push the quotient past the float range. Testing for
    // that first reports it as non-finite and not as an ordinary value over the limit.
    if (!std::isfinite(input)) return ChannelCheck::invalid_f32(ChannelIssue::non_finite, input);
    // Up to one and a half times full lock is accepted in either direction, both ends included; an
    // angle of -8 with a maximum of 4 gives 2.0 and is refused.
    return std::fabs(input) <= 1.5f ? ChannelCheck::valid_f32(input)
                                    : ChannelCheck::invalid_f32(ChannelIssue::out_of_range, input);
}

// ---- the session clock ------------------------------------------------------------

constexpr double kUnboundedTime = 604800.0;
// The lap count that means no limit. lap_limit compares it exactly, so 32766 is the largest number
// taken as a real count.
constexpr std::int32_t kUnboundedLaps = 32767;

SessionLimit invalid_limit(ChannelIssue issue) { return {LimitState::invalid, issue, 0.0}; }

// The special values are tested before the range, since -1 would otherwise be reported as out of
// range and lose its meaning as a sentinel. Comparing doubles for equality works here because both
// marks are whole numbers that a double holds exactly. In valid and unbounded results the issue
// field is only a filler.
SessionLimit time_limit(Read<double> r) {
    if (r.read != ChannelRead::read) return invalid_limit(static_cast<ChannelIssue>(r.read));
    const double v = r.value;
    if (v == kUnboundedTime) return {LimitState::unbounded, ChannelIssue::not_published, 0.0};
    if (v == -1.0) return invalid_limit(ChannelIssue::sentinel);
    if (!std::isfinite(v)) return invalid_limit(ChannelIssue::non_finite);
    if (v >= 0.0 && v < kUnboundedTime) return {LimitState::valid, ChannelIssue::not_published, v + 0.0};
    return invalid_limit(ChannelIssue::out_of_range);
}

// The same order of cases as time_limit, on the four bytes read as signed: 0xFFFFFFFF is -1 and so
// the sentinel, 32767 is unbounded, 0 to 32766 are counts, and any other negative or larger number
// is out of range.
SessionLimit lap_limit(Read<std::uint32_t> r) {
    if (r.read != ChannelRead::read) return invalid_limit(static_cast<ChannelIssue>(r.read));
    const auto v = static_cast<std::int32_t>(r.value);
    if (v == -1) return invalid_limit(ChannelIssue::sentinel);
    if (v == kUnboundedLaps) return {LimitState::unbounded, ChannelIssue::not_published, 0.0};
    if (v >= 0 && v < kUnboundedLaps) return {LimitState::valid, ChannelIssue::not_published, double(v)};
    return invalid_limit(ChannelIssue::out_of_range);
}

// The predicate is a plain function pointer, so a lambda passed here may not capture anything. It
// sees only values that were read, and a refused one keeps its raw bits in the check.
ChannelCheck int_within(Read<std::uint32_t> r, bool (*accepts)(std::int32_t)) {
    if (r.read != ChannelRead::read) return failed(r.read);
    const auto v = static_cast<std::int32_t>(r.value);
    return accepts(v) ? ChannelCheck::valid_i32(v) : ChannelCheck::invalid(ChannelIssue::out_of_range, r.value);
}

// ---- per car ------------------------------------------------------------------------

constexpr double kLongestTrackM = 1'000'000.0;

// The one gate for the track length. Without a usable length, car distances are marked not
// published and build_scoring_snapshot makes no block, so later code can multiply by it without
// testing again.
std::optional<double> usable_track_length(const IracingSessionInfo& info) {
    const auto& length = info.description.track_length_m;
    if (length && std::isfinite(*length) && *length > 0.0 && *length <= kLongestTrackM) return *length;
    return std::nullopt;
}

// Each car slot's driver name: the first driver of the session info on that
// car with a name. One pass over the drivers, not one per car.
std::array<const std::string*, kCarSlots> driver_names(const IracingSessionInfo& info) {
    // The pointers lead into info.drivers, so the array must not outlive the session info. A null
    // entry means that no named driver was found for that car.
    std::array<const std::string*, kCarSlots> names{};
    for (const DriverEntry& driver : info.drivers) {
        // The range test comes before the number is used as an index: a car index outside 0 to 63
        // is dropped here.
        if (!driver.car_idx || *driver.car_idx >= kCarSlots || !driver.user_name) continue;
        const std::string*& name = names[*driver.car_idx];
        if (name == nullptr) name = &*driver.user_name;
    }
    return names;
}

}  // namespace

// ---- the decode steps ---------------------------------------------------------------

WheelValues decode_wheel(Row row, const ChannelBinding& binding, Wheel wheel) {
    // Relies on Wheel counting from 0 in the table's order of LF, RF, LR, RR: the last wheel
    // starts 24 channels after the first. Only these eight channels are read, so one wheel can be
    // had without decoding all the core values.
    const std::size_t first = kTyreFirst + static_cast<std::size_t>(wheel) * kTyreChannelsPerWheel;
    WheelValues values;
    for (std::size_t i = 0; i < 3; ++i) values.temperatures[i] = decode_scalar(row, binding, first + i);
    for (std::size_t i = 0; i < 2; ++i) values.pressures[i] = decode_scalar(row, binding, first + 3 + i);
    for (std::size_t i = 0; i < 3; ++i) values.wear[i] = decode_scalar(row, binding, first + 5 + i);
    return values;
}

CoreValues decode_core_values(Row row, const ChannelBinding& binding) {
    CoreValues core;
    for (std::size_t i = 0; i < kScalarChannels.size(); ++i) {
        // The deltas are held back because each needs the check of its _OK flag, and the flag sits
        // after its delta in the channel table.
        if (kRules[i].rule != Rule::signed_hour) core.checks[i] = decode_scalar(row, binding, i);
    }
    constexpr std::size_t kSessionTime = scalar_index("SessionTime");
    constexpr std::size_t kReplayTime = scalar_index("ReplaySessionTime");
    // Replaces what the loop stored for the two time channels. The loop had no place for the full
    // double, and it allows negatives, which the session time must refuse while the replay time
    // may keep them.
    core.checks[kSessionTime] = check_double(scalar<double>(row, binding, kSessionTime), true, core.session_time_s);
    core.checks[kReplayTime] =
        check_double(scalar<double>(row, binding, kReplayTime), false, core.replay_session_time_s);
    for (const auto& [delta, ok] : {std::pair{scalar_index("LapDeltaToBestLap"), scalar_index("LapDeltaToBestLap_OK")},
                                    std::pair{scalar_index("LapDeltaToSessionBestLap"),
                                              scalar_index("LapDeltaToSessionBestLap_OK")}}) {
        // The flag's check is taken from the loop's result and not read again, so gate and stored
        // flag agree.
        core.checks[delta] = gated_delta(row, binding, delta, core.checks[ok]);
    }
    core.steering_input =
        steering_input(core[scalar_index("SteeringWheelAngle")], core[scalar_index("SteeringWheelAngleMax")]);
    for (std::size_t w = 0; w < core.wheels.size(); ++w) {
        const std::size_t first = kTyreFirst + w * kTyreChannelsPerWheel;
        WheelValues& wheel = core.wheels[w];
        // Copies of checks made in the loop above. decode_wheel gets the same values from the row,
        // so the split into 3, 2 and 3 has to stay the same in both.
        for (std::size_t i = 0; i < 3; ++i) wheel.temperatures[i] = core.checks[first + i];
        for (std::size_t i = 0; i < 2; ++i) wheel.pressures[i] = core.checks[first + 3 + i];
        for (std::size_t i = 0; i < 3; ++i) wheel.wear[i] = core.checks[first + 5 + i];
    }
    return core;
}

IracingSessionClock decode_session_clock(Row row, const ChannelBinding& binding) {
    IracingSessionClock clock;
    // Session values go through binding.session, so the indices must come from session_index; an
    // index of the scalar table would pick another channel.
    clock.time_total = time_limit(session_value<double>(row, binding, session_index("SessionTimeTotal")));
    clock.time_remaining = time_limit(session_value<double>(row, binding, session_index("SessionTimeRemain")));
    clock.laps_total = lap_limit(session_value<std::uint32_t>(row, binding, session_index("SessionLapsTotal")));
    clock.laps_remaining = lap_limit(session_value<std::uint32_t>(row, binding, session_index("SessionLapsRemainEx")));
    clock.state = int_within(session_value<std::uint32_t>(row, binding, session_index("SessionState")),
                             [](std::int32_t v) { return v >= 0 && v <= 6; });
    const auto flags = session_value<std::uint32_t>(row, binding, session_index("SessionFlags"));
    // Any bit pattern counts as valid here; player_codes tests single bits of it.
    clock.flags = flags.read == ChannelRead::read ? ChannelCheck::valid_u32(flags.value) : failed(flags.read);
    // PitSvFlags is bound twice. The scalar copy is carried raw, while this one must fit in seven
    // bits: 127 passes and 128 is out of range.
    const auto pit_flags = session_value<std::uint32_t>(row, binding, session_index("PitSvFlags"));
    clock.pit_service_flags = pit_flags.read != ChannelRead::read ? failed(pit_flags.read)
                              : pit_flags.value <= 127
                                  ? ChannelCheck::valid_u32(pit_flags.value)
                                  : ChannelCheck::invalid(ChannelIssue::out_of_range, pit_flags.value);
    clock.pit_service_status =
        int_within(session_value<std::uint32_t>(row, binding, session_index("PlayerCarPitSvStatus")),
                   [](std::int32_t v) { return (v >= 0 && v <= 2) || (v >= 100 && v <= 105); });
    clock.pitstop_active = check_bool(session_value<std::uint8_t>(row, binding, session_index("PitstopActive")));
    return clock;
}

void derive_session_codes(IracingSessionClock& clock, const AdapterDto& adapter) {
    // An invalid state is treated as 0, and both end as phase 6. States 1 to 6 move down by one,
    // so 4 becomes phase 3.
    const std::int32_t state = clock.state.is_valid() ? clock.state.i32() : 0;
    clock.phase = state >= 1 && state <= 6 ? static_cast<std::uint8_t>(state - 1) : 6;
    // Packs the two runs of statuses into one: 0 to 2 stay, 100 to 105 become 3 to 8, and 9 stands
    // for a status that is missing or refused. The -1 used for an invalid check lies in neither
    // run, so it falls through to 9.
    const std::int32_t status = clock.pit_service_status.is_valid() ? clock.pit_service_status.i32() : -1;
    clock.pit_service_code = status >= 0 && status <= 2       ? static_cast<std::uint8_t>(status)
                             : status >= 100 && status <= 105 ? static_cast<std::uint8_t>(status - 97)
                                                              : 9;
    clock.adapter = adapter;
}

namespace {

// iRacing's session states and the flag bits of a full-course caution.
constexpr std::int32_t kStateParadeLaps = 3;
constexpr std::int32_t kStateRacing = 4;
constexpr std::int32_t kStateCheckered = 5;
constexpr std::uint32_t kFlagsCaution = 0x4000u | 0x8000u;  // caution, caution waving

}  // namespace

// The gates read these codes beside the frame's own on-track and pit-road
// signals, so they only add what those cannot tell. The lap code gives the
// flag the lap runs under: green, or behind the pace car (before the green
// and in a caution), where no fuel lap closes and no lap counts as a racing
// lap; the gates treat a green iRacing lap as they treat every Le Mans
// Ultimate lap.
// The timing code says whether the lap is timed: only while the session
// races or is at the checkered flag, and with the car in the world and off
// pit road (off track still runs the clock). A reading that is missing
// leaves the code undecided, never green or timed.
PlayerCodes player_codes(const IracingSessionClock& clock, ChannelCheck track_surface, ChannelCheck on_pit_road,
                         bool player_row_present) {
    PlayerCodes codes;
    // Without the player's row or with a state that is invalid or 0, both codes keep the defaults
    // of PlayerCodes.
    if (!player_row_present || !clock.state.is_valid() || clock.state.i32() == 0) return codes;
    const std::int32_t state = clock.state.i32();
    if (clock.flags.is_valid()) {
        // One caution bit is enough, as the mask is tested for any overlap. States 1 to 3 count as
        // behind the pace car whatever the flags say, but unreadable flags leave the lap code
        // undecided even then.
        const bool behind_pace_car = state <= kStateParadeLaps || (clock.flags.u32() & kFlagsCaution) != 0;
        codes.lap_code = behind_pace_car ? kLapCodeArmed : kLapCodeOnTrack;
    }
    // Both readings are required even when one alone would rule the lap out. The surface is the
    // shifted code from check_i32, channel value plus 1, so the constants it is compared with must
    // be on that scale.
    if (track_surface.is_valid() && on_pit_road.is_valid()) {
        const std::uint32_t surface = track_surface.u32();
        const bool timed = (state == kStateRacing || state == kStateCheckered) && surface != kSurfaceNotInWorld &&
                           surface != kSurfaceInPitStall && on_pit_road.u32() == 0;
        codes.timing_code = timed ? kTimingCodeTimedLap : kTimingCodeNotTimed;
    }
    return codes;
}

namespace {

// A per-car channel resolved once for a row: while all 64 of its elements lie
// inside the row, a car's value is read straight from its place; otherwise
// each element takes the checked read, which tells why it has none.
template <class T>
class CarColumn {
public:
    // Tests the whole array once, so `at` can skip its checks for 64 cars. It keeps a pointer to
    // the slot and a view of the row, so both the binding and the row must outlive the column.
    // Returning early leaves base_ null, which sends reads down the checked path.
    CarColumn(Row row, const std::optional<ArraySlot>& slot) : row_(row), slot_(&slot) {
        if (!slot || slot->count < kCarSlots) return;
        const std::uint64_t stride = element_size(slot->kind);
        // The start of car 63's element. With an offset of 1000 and four-byte values it is 1252,
        // so the row needs at least 1256 bytes.
        const std::uint64_t last = slot->offset + (kCarSlots - 1) * stride;
        // The first test catches a sum that wrapped round, and the second keeps the subtraction in
        // the third from wrapping below zero.
        if (last < slot->offset || last > row.size() || row.size() - last < sizeof(T)) return;
        base_ = row.data() + slot->offset;
        stride_ = stride;
    }

    Read<T> at(std::size_t car) const {
        // The slow path works element by element, so when a row ends inside the array the cars
        // before the cut still get their values and the rest get an issue.
        if (base_ == nullptr || car >= kCarSlots) return from_expected(read_array_element<T>(row_, *slot_, car));
        T value;
        // Copied bytewise because nothing here promises that the address is aligned for T.
        std::memcpy(&value, base_ + car * stride_, sizeof value);
        return {ChannelRead::read, value};
    }

private:
    Row row_;
    const std::optional<ArraySlot>* slot_;
    const std::byte* base_ = nullptr;
    std::uint64_t stride_ = 0;
};

// The per-car channels of one row, each resolved once for all the cars.
struct CarColumns {
    // Each column points into binding.per_car, so a CarColumns must not outlive the binding it was
    // made from. The element type of a member has to match the width of its channel: one byte for
    // the pit-road bool, four for the others.
    CarColumns(Row row, const ChannelBinding& binding)
        : lap_completed(row, binding.per_car[per_car_index("CarIdxLapCompleted")]),
          lap_fraction(row, binding.per_car[per_car_index("CarIdxLapDistPct")]),
          last_lap(row, binding.per_car[per_car_index("CarIdxLastLapTime")]),
          position(row, binding.per_car[per_car_index("CarIdxPosition")]),
          surface(row, binding.per_car[per_car_index("CarIdxTrackSurface")]),
          on_pit_road(row, binding.per_car[per_car_index("CarIdxOnPitRoad")]),
          est_time(row, binding.per_car[per_car_index("CarIdxEstTime")]),
          f2_time(row, binding.per_car[per_car_index("CarIdxF2Time")]),
          class_position(row, binding.per_car[per_car_index("CarIdxClassPosition")]),
          best_lap(row, binding.per_car[per_car_index("CarIdxBestLapTime")]),
          tyre(row, binding.per_car[per_car_index("CarIdxTireCompound")]) {}

    CarColumn<std::uint32_t> lap_completed;
    CarColumn<std::uint32_t> lap_fraction;
    CarColumn<std::uint32_t> last_lap;
    CarColumn<std::uint32_t> position;
    CarColumn<std::uint32_t> surface;
    CarColumn<std::uint8_t> on_pit_road;
    CarColumn<std::uint32_t> est_time;
    CarColumn<std::uint32_t> f2_time;
    CarColumn<std::uint32_t> class_position;
    CarColumn<std::uint32_t> best_lap;
    CarColumn<std::uint32_t> tyre;
};

// One car's row by its index, without its name and timing values.
void decode_car_row(PerCarEntry& e, const CarColumns& columns, std::size_t car,
                    const std::optional<double>& track_length, const std::optional<std::int32_t>& player) {
    e.car_index = static_cast<std::uint16_t>(car);

    const auto completed = columns.lap_completed.at(car);
    const auto lap = static_cast<std::int32_t>(completed.value);
    // -1 is reported as a sentinel, apart from other negatives, which are out of range; a count of
    // 0 is valid.
    e.lap_completed = completed.read != ChannelRead::read ? failed(completed.read)
                      : lap == -1 ? ChannelCheck::invalid(ChannelIssue::sentinel, completed.value)
                      : lap < 0   ? ChannelCheck::invalid(ChannelIssue::out_of_range, completed.value)
                                  : ChannelCheck::valid_i32(lap);

    const auto pct = columns.lap_fraction.at(car);
    const ChannelCheck fraction = check_channel_pct(pct.read, as_f32(pct.value));
    // Fraction times track length, worked out in double and then narrowed: 0.25 of 4000 m gives
    // 1000 m. A bad fraction passes its own issue on; a good one without a usable length gives not
    // published.
    e.lap_distance_m = !fraction.is_valid() ? fraction
                       : track_length ? ChannelCheck::valid_f32(static_cast<float>(fraction.f32() * *track_length))
                                      : ChannelCheck::invalid(ChannelIssue::not_published);

    const auto last = columns.last_lap.at(car);
    e.last_lap_time = check_channel_hour_span(last.read, as_f32(last.value));

    const auto position = columns.position.at(car);
    const auto place = static_cast<std::int32_t>(position.value);
    // Place 0 is a sentinel and not a position; 1 to 64 are valid. keeps_car_row relies on this,
    // because a valid position alone can keep a row.
    e.position = position.read != ChannelRead::read ? failed(position.read)
                 : place == 0                      ? ChannelCheck::invalid(ChannelIssue::sentinel, 0)
                 : place < 0 || place > 64         ? ChannelCheck::invalid(ChannelIssue::out_of_range, position.value)
                                                   : ChannelCheck::valid_u32(position.value);

    const auto surface = columns.surface.at(car);
    const auto where = static_cast<std::int32_t>(surface.value);
    const bool surface_known = surface.read == ChannelRead::read && where >= -1 && where <= 3;
    if (surface.read != ChannelRead::read) {
        // Both fields come from one channel and so share its issue. An unknown surface leaves
        // in_world invalid, which is not the same as being out of the world.
        e.in_world = e.surface = failed(surface.read);
    } else if (!surface_known) {
        e.in_world = e.surface = ChannelCheck::invalid(ChannelIssue::out_of_range, surface.value);
    } else {
        // -1 is the one known value outside the world, so 0 to 3 count as in it. The surface code
        // is shifted by one, as for the player's own channel.
        e.in_world = ChannelCheck::valid_u32(where >= 0 ? 1 : 0);
        e.surface = ChannelCheck::valid_u32(static_cast<std::uint32_t>(where + 1));
    }
    // The pit stall is on pit road whatever the flag says.
    const bool in_stall = surface_known && where == 1;
    const auto pit = columns.on_pit_road.at(car);
    if (pit.read == ChannelRead::read) {
        // Being in the stall overrides a flag of 0, but a byte that is neither 0 nor 1 is still
        // reported as unreadable.
        e.on_pit_road = pit.value == 1   ? ChannelCheck::valid_u32(1)
                        : pit.value == 0 ? ChannelCheck::valid_u32(in_stall ? 1 : 0)
                                         : ChannelCheck::invalid(ChannelIssue::unreadable, pit.value);
    } else {
        // With no flag to read, the stall alone is proof enough; outside it the read's own issue
        // stands.
        e.on_pit_road = in_stall ? ChannelCheck::valid_u32(1) : failed(pit.read);
    }
    e.is_player = player && *player == static_cast<std::int32_t>(car);
}

// Whether the frame keeps a car's row. With the spectator and pace-car flags
// complete only the session info and the player's mark decide, so the row
// need not be decoded to know.
bool keeps_by_flags(const IracingSessionInfo& info, std::size_t car, bool is_player) {
    // racing_cars holds one bit for each car slot: car 5 is kept when bit 5, worth 32, is set. The
    // player's row is kept whatever the bit says.
    return is_player || ((info.racing_cars >> car) & 1u) != 0;
}

// Without complete flags the row's own values decide. A row goes only if it is not the player's,
// has no valid position and is known to be out of the world; an unreadable surface is not enough
// to drop it.
bool keeps_car_row(const PerCarEntry& e, const IracingSessionInfo& info) {
    if (info.flags_complete) return keeps_by_flags(info, e.car_index, e.is_player);
    const bool out_of_world = e.in_world.is_valid() && e.in_world.u32() == 0;
    return e.is_player || e.position.is_valid() || !out_of_world;
}

// One car's timing values, into the fields of `CarTiming` or of its row.
template <class Entry>
void decode_one_car_timing(Entry& t, const CarColumns& columns, std::size_t car) {
    // Upper bound of one day in seconds for both time gaps. The function is a template because a
    // CarTiming and a PerCarEntry name these fields alike, so both callers go through the same
    // checks.
    constexpr ChannelRange kDay{0.0, 86400.0, false};
    const auto est = columns.est_time.at(car);
    t.est_time = check_channel_range_or_sentinel(est.read, as_f32(est.value), kDay);
    const auto f2 = columns.f2_time.at(car);
    t.f2_time = check_channel_range_or_sentinel(f2.read, as_f32(f2.value), kDay);
    const auto cls = columns.class_position.at(car);
    t.class_position = check_channel_slot(cls.read, cls.value);
    const auto best = columns.best_lap.at(car);
    t.best_lap_time = check_channel_day_span(best.read, as_f32(best.value));
    const auto tyre = columns.tyre.at(car);
    const auto compound = static_cast<std::int32_t>(tyre.value);
    // Compounds 0 to 31 are accepted, -1 means none is given, and other values are out of range
    // with their bits kept.
    t.tyre_compound = tyre.read != ChannelRead::read ? failed(tyre.read)
                      : compound == -1 ? ChannelCheck::invalid(ChannelIssue::sentinel, tyre.value)
                      : compound >= 0 && compound <= 31
                          ? ChannelCheck::valid_u32(tyre.value)
                          : ChannelCheck::invalid(ChannelIssue::out_of_range, tyre.value);
}

}  // namespace

CarRows decode_car_rows(Row row, const ChannelBinding& binding, const IracingSessionInfo& info) {
    const std::optional<double> track_length = usable_track_length(info);
    const CarColumns columns(row, binding);
    CarRows rows{};
    // Fills all 64 rows so that the place in the array equals the car index. Names and timing
    // values are left at their defaults; filter_car_rows adds the names.
    for (std::size_t car = 0; car < kCarSlots; ++car) {
        decode_car_row(rows[car], columns, car, track_length, info.description.own_car_index);
    }
    return rows;
}

std::vector<PerCarEntry> filter_car_rows(const CarRows& rows, const IracingSessionInfo& info) {
    const std::array<const std::string*, kCarSlots> names = driver_names(info);
    std::vector<PerCarEntry> kept;
    kept.reserve(rows.size());
    for (const PerCarEntry& e : rows) {
        if (!keeps_car_row(e, info)) continue;
        kept.push_back(e);
        // The index comes from the caller's rows, so it is tested before use. The name is copied
        // into the kept row, which then no longer depends on the session info.
        if (e.car_index < kCarSlots && names[e.car_index] != nullptr) kept.back().name = *names[e.car_index];
    }
    return kept;
}

CarTimingArray decode_car_timing(Row row, const ChannelBinding& binding) {
    const CarColumns columns(row, binding);
    CarTimingArray timing{};
    // No filtering here: entry n belongs to car n, including cars that the frame drops.
    for (std::size_t car = 0; car < kCarSlots; ++car) decode_one_car_timing(timing[car], columns, car);
    return timing;
}

// Does in one pass what decoding, filtering and timing do apart, and keeps the rows in ascending
// car order. Because dropped cars leave gaps, a row's place in the vector is not its car index.
std::vector<PerCarEntry> decode_kept_car_rows(Row row, const ChannelBinding& binding, const IracingSessionInfo& info) {
    const std::optional<double> track_length = usable_track_length(info);
    const std::optional<std::int32_t>& player = info.description.own_car_index;
    const std::array<const std::string*, kCarSlots> names = driver_names(info);
    const CarColumns columns(row, binding);
    std::vector<PerCarEntry> kept;
    kept.reserve(kCarSlots);
    for (std::size_t car = 0; car < kCarSlots; ++car) {
        // Saves the decoding of cars that the flags already rule out. The player test must match
        // the one in decode_car_row, or this shortcut and keeps_car_row would disagree.
        if (info.flags_complete && !keeps_by_flags(info, car, player && *player == static_cast<std::int32_t>(car))) {
            continue;
        }
        // Decoded in its place; taken back when the row itself rules it out.
        PerCarEntry& e = kept.emplace_back();
        decode_car_row(e, columns, car, track_length, player);
        // With complete flags this repeats the answer given above; otherwise it is the real
        // decision, as position and surface are known only now. Timing and name come after it, so
        // no work goes into a row that is taken back.
        if (!keeps_car_row(e, info)) {
            kept.pop_back();
            continue;
        }
        decode_one_car_timing(e, columns, car);
        if (names[car] != nullptr) e.name = *names[car];
    }
    return kept;
}

std::shared_ptr<const ScoringBlock> build_scoring_snapshot(const LiveFrame& frame, Row row,
                                                           const ChannelBinding& binding,
                                                           const IracingSessionInfo& info,
                                                           const std::vector<PerCarEntry>& rows) {
    const std::optional<double> track_length = usable_track_length(info);
    // All the conditions must hold, or there is no block at all: kept rows, a reviewed iRacing
    // adapter, a usable track length and a session number. The frame must therefore have its
    // session fields set before this call.
    if (rows.empty() || !is_reviewed_adapter(frame.adapter, SimulatorKind::iracing) || !track_length ||
        !frame.session_num) {
        return nullptr;
    }
    auto block = std::make_shared<ScoringBlock>();
    block->session_time = frame.session_time;
    block->session_key = SessionKey{frame.session_unique_id, frame.session_num};
    block->lap_fractions.reserve(kCarSlots);
    const CarColumn<std::uint32_t> fractions(row, binding.per_car[per_car_index("CarIdxLapDistPct")]);
    // Takes all 64 cars and not just the kept rows, so lap_fractions can be indexed by car, while
    // block->cars cannot.
    for (std::size_t car = 0; car < kCarSlots; ++car) {
        const auto r = fractions.at(car);
        const float v = as_f32(r.value);
        // Here the fraction must lie in 0 to 1, both ends included. A value outside is kept in the
        // invalid check, so it can still be inspected.
        block->lap_fractions.push_back(r.read != ChannelRead::read ? failed(r.read)
                                       : !std::isfinite(v) ? ChannelCheck::invalid_f32(ChannelIssue::non_finite, v)
                                       : v >= 0.0f && v <= 1.0f
                                           ? ChannelCheck::valid_f32(v)
                                           : ChannelCheck::invalid_f32(ChannelIssue::out_of_range, v));
    }
    block->track_length_m = ChannelCheck::valid_f32(static_cast<float>(*track_length));
    block->cars = rows;
    return block;
}

LiveFrame decode_iracing_frame(const DecodeInput& input, FrameDetail& detail) {
    const Row row = input.row;
    // Both pointers are used without a test, so the caller must supply a binding and session info.
    // The binding must also belong to this row's layout, since its offsets are applied as they
    // stand.
    const ChannelBinding& binding = *input.binding;
    const IracingSessionInfo& info = *input.session_info;

    // Comes first because nearly every field below is taken from these checks.
    detail.core = decode_core_values(row, binding);
    const CoreValues& core = detail.core;
    LiveFrame frame = new_iracing_frame();
    detail.session_info = input.session_info;
    frame.roster = info.roster;

    detail.session_clock = decode_session_clock(row, binding);
    // Needs the adapter from new_iracing_frame and the clock just decoded. player_codes later
    // reads the same clock.
    derive_session_codes(detail.session_clock, frame.adapter);

    frame.identity = frame_identity(info);
    frame.identity_echo = info.identity_echo;

    const ChannelCheck session_num = core[scalar_index("SessionNum")];
    const ChannelCheck unique_id = core[scalar_index("SessionUniqueID")];
    // The numbers stay unset when their channels are unusable. The lookups that follow take the
    // optional as it is, so it has to be filled before them.
    if (session_num.is_valid()) frame.session_num = session_num.i32();
    if (unique_id.is_valid()) frame.session_unique_id = unique_id.i32();
    if (const SessionRecord* record = session_record_for(info, frame.session_num)) {
        detail.session_record = *record;
    }
    frame.session_kind = session_kind_for(info, frame.session_num);
    detail.replay_session_type = replay_session_type(info, frame.session_num);

    frame.tick = input.tick;
    frame.tick_rate = input.tick_rate;
    frame.context_id = input.context_id;
    frame.published_stamp_us = input.now_us;
    frame.metadata_revision = input.metadata_revision;
    frame.step_observable = true;
    // iRacing publishes a continuous lap distance and its own lap time at
    // each crossing, so the lap tracker may test coverage and expect a time.
    frame.lap_coverage_mark = true;
    frame.lap_closing_mark = true;

    frame.speed = core[scalar_index("Speed")];
    frame.lap_number = core[scalar_index("Lap")];
    frame.lap_fraction = core[scalar_index("LapDistPct")];
    frame.session_time_check = core[scalar_index("SessionTime")];
    // frame_clock falls back to 0.0 when there is no valid time, while session_time stays empty;
    // only the latter tells a missing time from a real zero.
    frame.frame_clock = core.session_time_s.value_or(0.0);
    frame.session_time = core.session_time_s;
    frame.fuel_amount = core[scalar_index("FuelLevel")];
    frame.laps_completed = core[scalar_index("LapCompleted")];
    frame.last_lap_time = core[scalar_index("LapLastLapTime")];
    frame.current_lap_time = core[scalar_index("LapCurrentLapTime")];
    frame.class_position = core[scalar_index("PlayerCarClassPosition")];
    frame.gear = core[scalar_index("Gear")];
    frame.brake_ratio = core[scalar_index("Brake")];
    frame.throttle_ratio = core[scalar_index("Throttle")];
    // A negative count is no count.
    if (const ChannelCheck incidents = core[scalar_index("PlayerCarMyIncidentCount")];
        incidents.is_valid() && incidents.i32() >= 0) {
        // The count was stored as a signed value. Since it is not negative here, the same bits
        // read as unsigned give the same number.
        frame.incident_count = incidents.u32();
    }
    if (info.fuel_max_litres) {
        // Tank size times the permitted share: 100 litres at 0.5 gives 50. Without a share the
        // full tank is assumed. The value is marked as derived because it comes from the session
        // info and not from a channel.
        frame.fuel_capacity = ChannelCheck::derived_f32(*info.fuel_max_litres * info.max_fuel_fraction.value_or(1.0f));
    }
    frame.car_name = info.description.own_car_name;
    frame.track_name = info.description.track_display_name;
    frame.track_config = info.description.track_config_name;
    frame.track_length_m = usable_track_length(info);
    if (info.description.sector_starts) {
        // Shares the session info's list: no copy per frame.
        frame.sector_split_points =
            std::shared_ptr<const std::vector<double>>(input.session_info, &*info.description.sector_starts);
    }

    const ChannelCheck surface = core[scalar_index("PlayerTrackSurface")];
    // The code falls back to 0, which is also what a surface of -1 becomes, so the missing mark
    // must be consulted before the code. The neighbour and replay fields below carry such a mark
    // for the same reason.
    frame.track_surface_missing = !surface.is_valid();
    frame.track_surface = surface.is_valid() ? static_cast<std::uint8_t>(surface.u32()) : 0;
    const ChannelCheck beside = core[scalar_index("CarLeftRight")];
    frame.car_left_right_missing = !beside.is_valid();
    frame.car_left_right = beside.is_valid() ? static_cast<std::uint8_t>(beside.u32()) : 0;
    const ChannelCheck replay = core[scalar_index("IsReplayPlaying")];
    frame.replay_unknown = !replay.is_valid();
    frame.replay_playing = replay.is_valid() && replay.u32() == 1;
    const ChannelCheck on_track = core[scalar_index("IsOnTrack")];
    // The tag tells a false signal from an unknown one; on_track alone is false in both cases.
    frame.on_track_tag = on_track.is_valid() ? SignalTag::valid : SignalTag::unknown;
    frame.on_track = on_track.is_valid() && on_track.u32() == 1;
    const ChannelCheck pit_road = core[scalar_index("OnPitRoad")];
    frame.pit_road_tag = pit_road.is_valid() ? SignalTag::valid : SignalTag::unknown;
    frame.on_pit_road = pit_road.is_valid() && pit_road.u32() == 1;

    // The player's slot as the row and the session info each give it.
    const ChannelCheck player_idx = core[scalar_index("PlayerCarIdx")];
    // -1 stands for no index, here and in the second field. The third comes from the description
    // and stays optional; it is also the one that marks the player's row.
    frame.scoring_slot.primary = player_idx.is_valid() ? player_idx.i32() : -1;
    frame.scoring_slot.secondary = info.player_car_idx.value_or(-1);
    frame.scoring_slot.copy = info.description.own_car_index;

    std::vector<PerCarEntry> kept = decode_kept_car_rows(row, binding, info);
    // With no rows kept, per_car stays null and read_stamp_us is left as it was.
    if (!kept.empty()) {
        frame.read_stamp_us = input.now_us;
        auto block = std::make_shared<PerCarBlock>();
        block->adapter_copy = PerCarAdapterCopy{.adapter = frame.adapter,
                                                .simulator = SimulatorKind::iracing,
                                                .stamp_us = input.now_us};
        block->stamp_us = input.now_us;
        // Must be known before player_codes runs, and read before `kept` is moved into the block:
        // afterwards the vector is no longer usable.
        block->player_row_present = std::ranges::any_of(kept, [](const PerCarEntry& e) { return e.is_player; });
        const PlayerCodes codes = player_codes(detail.session_clock, core[scalar_index("PlayerTrackSurface")],
                                               core[scalar_index("OnPitRoad")], block->player_row_present);
        block->status_code = codes.lap_code;
        block->adapter_copy->timing_code = codes.timing_code;
        block->cars = std::move(kept);
        frame.per_car = std::move(block);
    }
    // A shared empty list, so that both branches below give a reference and the rows are not
    // copied just to be passed on. An empty list makes build_scoring_snapshot return null.
    static const std::vector<PerCarEntry> kNoRows;
    frame.scoring_block =
        build_scoring_snapshot(frame, row, binding, info, frame.per_car ? frame.per_car->cars : kNoRows);
    if (frame.scoring_block) frame.scoring_stamp_us = input.now_us;
    return frame;
}

}  // namespace zv::live::iracing

namespace zv::live::iracing {

namespace {

// Gathers copies of the decoded checks in the form FrameReadings uses. A later change to
// detail.core does not reach them, so this runs once the detail is complete.
FrameReadings readings_of_detail(const FrameDetail& detail) {
    const CoreValues& core = detail.core;
    FrameReadings r;
    r.simulator = SimulatorKind::iracing;
    r.session_flags = detail.session_clock.flags;
    r.session_clock = detail.session_clock;
    r.position = core[scalar_index("PlayerCarPosition")];
    r.air_temp_c = core[scalar_index("AirTemp")];
    r.track_temp_c = core[scalar_index("TrackTempCrew")];
    r.track_wetness = core[scalar_index("TrackWetness")];
    r.display_units = core[scalar_index("DisplayUnits")];
    r.rpm = core[scalar_index("RPM")];
    r.car_settings = {core[scalar_index("dcBrakeBias")], core[scalar_index("dcABS")],
                      core[scalar_index("dcTractionControl")], core[scalar_index("dcTractionControl2")],
                      core[scalar_index("dcFuelMixture")]};
    r.engine_warnings = core[scalar_index("EngineWarnings")];
    r.pit_fuel_litres = core[scalar_index("PitSvFuel")];
    r.pit_tyre_compound = core[scalar_index("PitSvTireCompound")];
    DriverControls& c = r.controls;
    // The simulator's own pedal readings are the filtered ones; the raw
    // channels are the pedals as the driver pressed them.
    c.throttle_raw = core[scalar_index("ThrottleRaw")];
    c.throttle_filtered = core[scalar_index("Throttle")];
    c.brake_raw = core[scalar_index("BrakeRaw")];
    c.brake_filtered = core[scalar_index("Brake")];
    c.clutch_raw = core[scalar_index("ClutchRaw")];
    c.clutch_filtered = core[scalar_index("Clutch")];
    c.clutch = c.clutch_filtered;
    c.steering = core.steering_input;
    c.brake_line_pressures = {core[scalar_index("LFbrakeLinePress")], core[scalar_index("RFbrakeLinePress")],
                              core[scalar_index("LRbrakeLinePress")], core[scalar_index("RRbrakeLinePress")]};
    c.abs_active = core[scalar_index("BrakeABSactive")];
    // The signed torque: a trace of the force needs its direction.
    c.force_feedback = core[scalar_index("SteeringWheelPctTorqueSign")];
    c.steering_ratio = core[scalar_index("SteeringWheelAngleMax")];
    r.tyres = core.wheels;
    // The two pointers lead into the session info and share its ownership, so the description and
    // the drivers stay alive with the readings and are not copied. Without session info both are
    // left unset.
    if (detail.session_info) {
        r.description = std::shared_ptr<const core::SessionDescription>(detail.session_info,
                                                                         &detail.session_info->description);
        r.drivers = std::shared_ptr<const std::vector<DriverEntry>>(detail.session_info, &detail.session_info->drivers);
    }
    return r;
}

}  // namespace

void attach_detail(LiveFrame& frame, std::shared_ptr<FrameDetail> detail) {
    // The order matters. The readings are stored inside the detail first, then frame.readings
    // takes a pointer to them that keeps the whole detail alive, and the move comes last because
    // it empties `detail`. The caller must pass a detail that is not null and already decoded.
    detail->readings = readings_of_detail(*detail);
    frame.readings = std::shared_ptr<const FrameReadings>(detail, &detail->readings);
    frame.iracing_detail = std::move(detail);
}

}  // namespace zv::live::iracing
