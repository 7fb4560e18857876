/*
 * Turns the tick's driving inputs into call-out candidates by comparing each reading with what a
 * family kept from earlier ticks. Every family sits in its own slot of the trigger state and
 * appends to `out` when a reading has changed in a way worth saying. The first reference lap, pace
 * reading and lap count seen are baselines and say nothing. The pace family also writes outside
 * its own memory, into the stint book shared with the session families. The `_holds` functions
 * compare a finished payload with a later tick, to tell whether it is still true.
 */
#include "callouts/driving_triggers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "callouts/family_slot.hpp"
#include "callouts/scheduler.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "core/utf8.hpp"
#include "live/counters.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint8_t kPracticeSession = 0;
constexpr std::uint8_t kCarOnTrack = 0;
// Counted in bytes, which equals characters here because the identifier must be ASCII; the display
// name is counted in code points.
constexpr std::size_t kMaxPlaceIdLength = 128;
constexpr std::size_t kMaxPlaceNameLength = 60;
// A pace stint that starts this soon after a pit exit is that exit's stint.
constexpr std::uint64_t kPitExitStintMs = 5'001;
// Without the pace widget's limits the family still follows the laps, with these.
constexpr double kDefaultDropThresholdS = 0.4;
constexpr double kDefaultDegSlopeSPerLap = 0.08;
constexpr std::uint8_t kDefaultDropLaps = 2;
// The space between the two limits stops a delta that hovers around one of them from being called
// on lap after lap: 0.35 s off arms the call, 0.2 s does nothing, 0.08 s makes the call and
// disarms it.
constexpr double kOffTargetS = 0.3;
constexpr double kOnTargetS = 0.1;
constexpr std::uint32_t kDegradationLaps = 6;

// Treats NaN and infinity like a missing value, so that they reach neither the comparisons nor the
// payloads.
bool finite_reading(const std::optional<double>& v) { return v && std::isfinite(*v); }

// ---- Spotter ----

class SpotterFamily final : public TriggerFamily {
public:
    // Assigning a new object resets each member, so a field added later needs no line here. The
    // number behind the keys starts again as well.
    void start_over() override { *this = SpotterFamily(); }

    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override {
        const SpotterReading& reading = context.driving.spotter;
        if (context.callouts_held || !spotter_listed(scheduler.settings) || reading.side >= kNoSpotterReading) {
            // Forgetting the side means that a car still there when the hold ends is called as a
            // new one, while a clear side stays silent.
            last_.side = kNoSpotterReading;
            return;
        }
        // A side seen under another identity is not compared: `previous` becomes 6, so a car is
        // called at once and a clear side is not.
        const std::uint8_t previous = last_.identity == reading.identity ? last_.side : kNoSpotterReading;
        last_ = reading;
        // "Clear" only follows a car that was reported.
        if (reading.side == previous || (reading.side == 0 && (previous == 0 || previous == kNoSpotterReading))) {
            return;
        }
        // The running number gives repeated readings keys of their own: `spotter_1`, `spotter_2`
        // and so on.
        live::bump(counter_);
        CalloutCandidate candidate = make_callout_candidate(context, kind::spotter, 0, "", Spotter{reading});
        candidate.key = fmt::format("spotter_{}", counter_);
        out.push_back(std::move(candidate));
    }

private:
    std::uint64_t counter_ = 0;
    SpotterReading last_;
};

// ---- Named place ----

bool place_id_char(char c) {
    // Written as ranges because `isalnum` depends on the locale and is undefined for negative
    // `char` values.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A plain byte search is enough in valid UTF-8, where these sequences cannot begin inside another
// character; the caller checks validity first.
bool has_line_separator(std::string_view text) {
    // U+2028 and U+2029.
    return text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Names a corner when it differs from the last one named. Ticks without a corner leave that memory
// alone, so A, none, A is spoken once and A, B, A three times.
class NamedPlaceFamily final : public TriggerFamily {
public:
    void start_over() override { *this = NamedPlaceFamily(); }

    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        // Leaves before the memory is touched, so a corner reached during a hold is still named if
        // it is the current one when the hold ends.
        if (context.session_type != kPracticeSession || context.track_location != kCarOnTrack || context.callouts_held) return;
        const std::optional<NamedPlace>& place = context.driving.named_place;
        if (!place || !named_place_announceable(*place) || place->id == last_announced_) return;
        last_announced_ = place->id;
        CalloutCandidate candidate = make_callout_candidate(context, kind::corner_name, 3, "", CornerName{*place});
        candidate.key = place->id;
        out.push_back(std::move(candidate));
    }

private:
    std::optional<std::string> last_announced_;
};

// ---- Reference changed ----

class ReferenceFamily final : public TriggerFamily {
public:
    void start_over() override { *this = ReferenceFamily(); }

    // Stores the first key silently and calls a different one later. Ticks without a reference
    // keep the old key: 7, none, 7 says nothing, while 7, none, 9 is called with `r9`.
    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<CoachingReading>& coaching = context.driving.coaching;
        if (!coaching || !coaching->reference_key) return;
        const std::uint64_t key = *coaching->reference_key;
        if (last_key_ && *last_key_ != key) {
            out.push_back(make_callout_candidate(context, kind::reference_changed, 4, fmt::format("r{}", key),
                                                 ReferenceChanged{}));
        }
        last_key_ = key;
    }

private:
    std::optional<std::uint64_t> last_key_;
};

// ---- Pace ----

struct PaceLimits {
    double drop_threshold_s = kDefaultDropThresholdS;
    double deg_slope_s_per_lap = kDefaultDegSlopeSPerLap;
    std::uint8_t drop_laps = kDefaultDropLaps;
    bool enabled = false;
};

// With the alerts off, the defaults come back with `enabled` false and the family still runs on
// them. A lap count of 0 is raised to 1: an empty window would pass as slow throughout, and its
// mean would divide by zero.
PaceLimits pace_limits(const CalloutSettings& settings) {
    if (!settings.pace_alerts_enabled) return {};
    return {settings.pace_drop_threshold_s, settings.pace_deg_slope_s_per_lap,
            std::max<std::uint8_t>(settings.pace_drop_laps, 1), true};
}

// Judges each new counting lap once. The flags below remember what the stint has already heard,
// and `new_stint` clears them.
class PaceFamily final : public TriggerFamily {
public:
    void start_over() override { *this = PaceFamily(); }

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<CoachingReading>& coaching = context.driving.coaching;
        if (!coaching) return;
        const PaceLimits limits = pace_limits(scheduler.settings);
        // Without the limits the memory still advances, so that nothing said
        // in this stint is said again once they appear.
        std::vector<CalloutCandidate> discarded;
        std::vector<CalloutCandidate>& sink = limits.enabled ? out : discarded;

        const CoachingReading& c = *coaching;
        // A new stint shows by its key or by a falling count of valid laps, say from 8 to 0. The
        // test has to come before the two assignments below, which overwrite the old values.
        if (initialised_ && (c.stint_key != stint_key_ || c.completed_valid_laps < lap_count_)) {
            new_stint(now_ms, scheduler);
        }
        stint_key_ = c.stint_key;
        lap_count_ = c.completed_valid_laps;

        // Searched from the back because the list runs oldest first. With laps 5, 6 and an
        // excluded 7 the result is 6.
        std::optional<std::uint32_t> last_valid;
        for (auto row = c.laps.rbegin(); row != c.laps.rend(); ++row) {
            if (!row->excluded) {
                last_valid = row->lap;
                break;
            }
        }
        // The first reading is the baseline, so laps and a verdict older than the family are not
        // called.
        if (!initialised_) {
            last_processed_ = last_valid;
            last_verdict_ = c.consistency_verdict;
            initialised_ = true;
            return;
        }
        // An excluded lap leaves `last_valid` equal to `last_processed_` and ends here, as does a
        // list that was not just updated.
        if (c.laps.empty() || c.fresh_lap != 1 || !last_valid || last_valid == last_processed_) return;
        last_processed_ = last_valid;
        collected_.clear();
        // Times become seconds, the unit of the paces and limits: 90500 gives 90.5. The order is
        // kept because `drop` and `degradation` take their windows from the end.
        for (const CoachingLap& row : c.laps) {
            if (!row.excluded) collected_.push_back(row.time_ms / 1000.0);
        }
        const std::string suffix = fmt::format("l{}", *last_valid);

        drop(context, c, limits, suffix, sink);
        // A verdict of 2 or more is stored but not spoken, so steadier, none, steadier is called
        // twice.
        if (c.consistency_verdict != last_verdict_ && c.consistency_verdict <= 1) {
            sink.push_back(make_callout_candidate(
                context, kind_byte(CalloutKind::PACE_CONSISTENCY), 4, suffix,
                PaceConsistency{finite_reading(c.consistency_s), finite_reading(c.consistency_s) ? *c.consistency_s : 0.0,
                                c.consistency_verdict == 0}));
        }
        last_verdict_ = c.consistency_verdict;
        // The distance counts in both directions, while the payload keeps the sign.
        if (finite_reading(c.delta_to_target_s)) {
            const double delta = std::fabs(*c.delta_to_target_s);
            if (delta > kOffTargetS) {
                off_target_armed_ = true;
            } else if (delta <= kOnTargetS && off_target_armed_) {
                off_target_armed_ = false;
                sink.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PACE_ON_TARGET), 4, suffix,
                                                      PaceOnTarget{*c.delta_to_target_s}));
            }
        }
        degradation(context, c, limits, sink);
    }

private:
    void new_stint(std::uint64_t now_ms, const CalloutScheduler& scheduler) {
        // The stint number becomes part of the degradation keys, so the same alert in the next
        // stint has another key.
        live::bump(stint_counter_);
        drop_announced_ = false;
        off_target_armed_ = false;
        degradation_announced_ = false;
        slope_announced_ = false;
        // The session families count it as a stint, as after a pit exit.
        if (const std::shared_ptr<StintBook> book = shared_stint_book(scheduler.triggers)) {
            // A pace stint seen 4000 ms after a pit exit just zeroes the lap count, as the exit
            // began that stint. At 5001 ms, or with no exit on record, a stint is started.
            if (!book->last_exit_ms || elapsed_ms(now_ms, *book->last_exit_ms) >= kPitExitStintMs) {
                book->start_stint();
            } else {
                book->laps_since_exit = 0;
            }
        }
    }

    void drop(const TriggerContext& context, const CoachingReading& c, const PaceLimits& limits,
              const std::string& suffix, std::vector<CalloutCandidate>& sink) {
        // The target pace stands in when there is no finite reference pace; without either, a drop
        // cannot be measured.
        const std::optional<double>& baseline = finite_reading(c.reference_pace_s) ? c.reference_pace_s : c.target_pace_s;
        if (!finite_reading(baseline)) return;
        const std::size_t n = limits.drop_laps;
        // The stint's count keeps laps listed from before the stint out of the window, and the
        // size check keeps the iterator arithmetic below in range.
        if (c.completed_valid_laps < n || collected_.size() < n) return;
        // One lap back within the threshold re-arms the alert, so a run of slow laps is called
        // once.
        if (collected_.back() - *baseline <= limits.drop_threshold_s) drop_announced_ = false;
        const std::span<const double> window(collected_.end() - static_cast<std::ptrdiff_t>(n), collected_.end());
        // Each lap of the window has to be slow; one bad lap in a good mean is not enough. With a
        // baseline of 90.0, a threshold of 0.4 and laps of 90.5 and 90.7, both pass and the loss
        // is 90.6 - 90.0 = 0.6 s.
        const bool all_slow = std::ranges::all_of(window, [&](double lap) { return lap - *baseline > limits.drop_threshold_s; });
        if (!all_slow || drop_announced_) return;
        drop_announced_ = true;
        double sum = 0.0;
        for (const double lap : window) sum += lap;
        const double loss = sum / static_cast<double>(n) - *baseline;
        sink.push_back(make_callout_candidate(
            context, kind_byte(CalloutKind::PACE_DROP), 3, suffix,
            PaceDrop{finite_reading(c.estimate_s), finite_reading(c.estimate_s) ? *c.estimate_s : 0.0, loss, *baseline, limits.drop_laps}));
    }

    void degradation(const TriggerContext& context, const CoachingReading& c, const PaceLimits& limits,
                     std::vector<CalloutCandidate>& sink) {
        // Works in two stages, each spoken once a stint: first the rate exceeds the limit, then on
        // a later lap the last four laps rise more than twice as fast as the rate.
        if (c.completed_valid_laps < kDegradationLaps || !finite_reading(c.degradation_s_per_lap)) return;
        const double rate = *c.degradation_s_per_lap;
        if (!degradation_announced_ && limits.deg_slope_s_per_lap < rate) {
            degradation_announced_ = true;
            sink.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PACE_DEG_TREND), 3,
                                                  fmt::format("d-s{}", stint_counter_),
                                                  PaceDegradation{rate, c.completed_valid_laps, false}));
            // Leaving here keeps the second stage off the lap that announced the first.
            return;
        }
        if (!degradation_announced_ || slope_announced_ || collected_.size() < 4) return;
        const std::span<const double, 4> last_four(collected_.end() - 4, 4);
        const std::optional<double> slope = pace_slope_of_four(last_four);
        // With a rate of 0.09 the slope must exceed 0.18 s per lap; laps of 90.0, 90.2, 90.4 and
        // 90.6 give 0.2 and pass.
        if (!slope || *slope <= 2.0 * rate) return;
        slope_announced_ = true;
        CalloutCandidate candidate =
            make_callout_candidate(context, kind_byte(CalloutKind::PACE_DEG_TREND), 3,
                                   fmt::format("e-s{}", stint_counter_),
                                   PaceDegradation{*slope, c.completed_valid_laps, true});
        candidate.variant = 1;
        sink.push_back(std::move(candidate));
    }

    bool initialised_ = false;
    std::optional<std::uint32_t> last_processed_;
    std::uint64_t stint_key_ = 0;
    std::uint32_t lap_count_ = 0;
    std::uint32_t stint_counter_ = 0;
    bool drop_announced_ = false;
    bool off_target_armed_ = false;
    bool degradation_announced_ = false;
    bool slope_announced_ = false;
    std::uint8_t last_verdict_ = 3;
    std::vector<double> collected_;  // kept to reuse its storage
};

// ---- Brake verdict ----

double magnitude(const BrakeZoneVerdict& zone) { return std::fabs(zone.offset_m); }

// Gathers the braking readings of a lap and, once the lap count rises, reports the zone with the
// largest offset and the best of the other zones.
class BrakeVerdictFamily final : public TriggerFamily {
public:
    void start_over() override { *this = BrakeVerdictFamily(); }

    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const std::optional<CoachingReading>& coaching = context.driving.coaching;
        const std::optional<std::uint64_t> key = coaching ? coaching->reference_key : std::nullopt;
        // A changed or vanished reference drops the readings, so one verdict does not mix offsets
        // from two references.
        if (key != reference_key_) {
            readings_.clear();
            reference_key_ = key;
        }
        // Collected before the lap test, so a reading on the tick that completes the lap still
        // belongs to that lap.
        if (coaching) collect(coaching->braking);

        // Needs an earlier count to compare with; the first tick and a falling count complete no
        // lap.
        const bool lap_completed = completed_laps_ && context.completed_laps > *completed_laps_;
        completed_laps_ = context.completed_laps;
        if (!lap_completed || readings_.empty()) return;
        // Takes the readings out so that the next lap starts empty. `main` and `best` point into
        // `lap`, so it must not change until the verdict has copied them.
        std::vector<BrakeZoneVerdict> lap = std::exchange(readings_, {});
        const BrakeZoneVerdict* main = &lap.front();
        for (const BrakeZoneVerdict& r : lap) {
            // Ties go to the later entry here and to the earlier one for `best`. Zones at -12, 5
            // and 12 m give the third as `main` and the second as `best`.
            if (magnitude(r) >= magnitude(*main)) main = &r;
        }
        // Stays null when the lap has a single zone, and the verdict then carries no best zone.
        const BrakeZoneVerdict* best = nullptr;
        for (const BrakeZoneVerdict& r : lap) {
            if (r.zone != main->zone && (best == nullptr || magnitude(r) < magnitude(*best))) best = &r;
        }
        BrakeVerdict verdict{*main, best ? std::optional<BrakeZoneVerdict>(*best) : std::nullopt};
        out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::BRAKE_VERDICT), 4,
                                             fmt::format("l{}", context.completed_laps), std::move(verdict)));
    }

private:
    void collect(const BrakingReading& reading) {
        if (reading.state == BrakingReading::State::reset) {
            readings_.clear();
        } else if (reading.state == BrakingReading::State::zone) {
            // A zone read again replaces its earlier reading in place, so each zone counts once a
            // lap, with its newest value.
            const auto same = std::ranges::find(readings_, reading.zone.zone, &BrakeZoneVerdict::zone);
            if (same != readings_.end()) {
                *same = reading.zone;
            } else {
                readings_.push_back(reading.zone);
            }
        }
    }

    std::optional<std::uint64_t> reference_key_;
    std::vector<BrakeZoneVerdict> readings_;
    std::optional<std::uint32_t> completed_laps_;
};

}  // namespace

bool named_place_announceable(const NamedPlace& place) {
    if (place.id.empty() || place.id.size() > kMaxPlaceIdLength || !std::ranges::all_of(place.id, place_id_char)) {
        return false;
    }
    // Validity is tested before the name is trimmed and its code points are counted.
    if (place.presence == 0 || !core::is_valid_utf8(place.name)) return false;
    const std::string_view name = core::trim_white_space(place.name);
    // The last two tests take the untrimmed name, so a forbidden character at its edge refuses the
    // name even if trimming would remove it.
    return !name.empty() && core::code_point_count(name) <= kMaxPlaceNameLength &&
           !core::has_control_character(place.name) && !has_line_separator(place.name);
}

std::optional<double> pace_slope_of_four(std::span<const double, 4> laps) {
    if (!std::ranges::all_of(laps, [](double lap) { return std::isfinite(lap); })) return std::nullopt;
    // The x values are centred on 0 and their squares add up to 5, the divisor below. Laps of
    // 90.0, 90.2, 90.4 and 90.6 give a sum of 1.0 and a slope of 0.2.
    constexpr std::array<double, 4> x{-1.5, -0.5, 0.5, 1.5};
    const double mean = (laps[0] + laps[1] + laps[2] + laps[3]) / 4.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < 4; ++i) sum += (laps[i] - mean) * x[i];
    return sum / 5.0;
}

bool spotter_reading_holds(const Spotter& payload, const TriggerContext& context) {
    return context.driving.spotter == payload.reading;
}

bool named_place_holds(const CornerName& payload, const TriggerContext& context) {
    // False as well when the tick has no corner, since an empty optional equals no place.
    return context.driving.named_place == payload.place;
}

// Running this again replaces the families, and what they remembered is lost.
void install_driving_triggers(TriggerState& state) {
    put_family(state, TriggerFamilyId::spotter, std::make_unique<SpotterFamily>());
    put_family(state, TriggerFamilyId::named_place, std::make_unique<NamedPlaceFamily>());
    put_family(state, TriggerFamilyId::reference_changed, std::make_unique<ReferenceFamily>());
    put_family(state, TriggerFamilyId::pace, std::make_unique<PaceFamily>());
    put_family(state, TriggerFamilyId::brake_verdict, std::make_unique<BrakeVerdictFamily>());
}

}  // namespace zv::callouts
