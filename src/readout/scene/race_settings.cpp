/*
 * Reads, writes and checks the race settings that need more than a plain field table: an optional
 * colour scale, where null means none, and a pace target whose `source` decides which further
 * member belongs to it. Both readers fill a local value and assign the result at the end, so a
 * failed member read leaves the caller's value as it was. Reading looks at form, not at ranges;
 * those are left to the check functions, which return 2, 1 or 0.
 */
#include "readout/scene/race_settings.hpp"

#include <array>

#include "core/try.hpp"

namespace zv::readout {

namespace {

// `write_value` uses the number of the source as the position in this list, and `read_value` casts
// the variant back to a source, so the order has to match `PaceTargetSetting::Source`.
constexpr std::array<std::string_view, 4> target_sources = {"none", "manual", "objective", "reference"};
constexpr std::array<std::string_view, 1> lap_time_key = {"lapTimeMs"};
constexpr std::array<std::string_view, 1> offset_key = {"offsetPct"};

}  // namespace

std::expected<void, core::JsonError> read_value(const core::Json& value, std::optional<TyreColourScale>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    TyreColourScale scale;
    if (auto s = codec::read_value(value, scale); !s) return s;
    out = scale;
    return {};
}

void write_value(std::string& out, const std::optional<TyreColourScale>& scale) {
    if (!scale) {
        out += "null";
        return;
    }
    // The qualified name matters: a `TyreColourScale` converts to an optional, so an unqualified
    // call could choose this same overload and recurse without end.
    codec::write_value(out, *scale);
}

std::expected<void, core::JsonError> read_value(const core::Json& value, PaceTargetSetting& out) {
    const codec::TaggedMembers tagged =
        ZV_TRY(codec::split_tagged(value, "source", "PaceTargetSetting", target_sources, true));
    // Sets the source alone; the cases below fill in the member that belongs to it.
    PaceTargetSetting read{static_cast<PaceTargetSetting::Source>(tagged.variant)};
    switch (read.source) {
        case PaceTargetSetting::Source::Manual:
            if (auto s = codec::read_single_member(tagged, lap_time_key, "PaceTargetSetting::Manual", read.lap_time_ms);
                !s) {
                return s;
            }
            break;
        case PaceTargetSetting::Source::Reference:
            if (auto s = codec::read_single_member(tagged, offset_key, "PaceTargetSetting::Reference", read.offset_pct);
                !s) {
                return s;
            }
            break;
        default:
            // The object form of the other two ignores what else it holds.
            if (auto s = codec::expect_no_further_values(tagged); !s) return s;
    }
    out = read;
    return {};
}

// Writes the object form for every source and adds a member just for the two that have one: a
// manual target of 90000 becomes {"source":"manual","lapTimeMs":90000}.
void write_value(std::string& out, const PaceTargetSetting& target) {
    out += "{\"source\":";
    core::append_json_string(out, target_sources[static_cast<std::size_t>(target.source)]);
    if (target.source == PaceTargetSetting::Source::Manual) {
        out += ",\"lapTimeMs\":";
        out += std::to_string(target.lap_time_ms);
    } else if (target.source == PaceTargetSetting::Source::Reference) {
        out += ",\"offsetPct\":";
        core::append_f64(out, target.offset_pct);
    }
    out += '}';
}

std::uint8_t check_fuel(const FuelSettings& s) {
    // 0.5 reserve laps with 2 extra laps gives 2; with 3 extra laps it gives 0.
    return codec::one_of(s.reserve_laps, {0.5, 1.0, 2.0}) && s.extra_laps <= 2 ? 2 : 0;
}

std::uint8_t check_tyres(const TyresSettings& s) {
    // Having no scale is a valid choice.
    if (!s.colour_scale) return 2;
    const auto& c = *s.colour_scale;
    for (const double v : {c.min_c, c.opt_c, c.max_c}) {
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(v >= 0.0 && v <= 250.0)) return 0;
    }
    // The three must rise strictly: 60, 90, 120 gives 2, while 60, 90, 90 is in range but gives 1.
    return c.min_c < c.opt_c && c.opt_c < c.max_c ? 2 : 1;
}

std::uint8_t check_pace(const PaceSettings& s) {
    const auto& a = s.alerts;
    const auto& t = s.target;
    bool target_ok = true;
    // 20000 to 1200000 milliseconds is 20 seconds to 20 minutes. The lap time and the offset are
    // each tested just for their own source, so a leftover value under another source does not
    // matter.
    if (t.source == PaceTargetSetting::Source::Manual) target_ok = t.lap_time_ms >= 20000 && t.lap_time_ms <= 1200000;
    if (t.source == PaceTargetSetting::Source::Reference) target_ok = codec::one_of(t.offset_pct, {0.0, 0.3, 0.5, 1.0});
    const bool ok = codec::one_of<std::uint8_t>(s.window_n, {3, 5, 8}) && codec::one_of<std::uint8_t>(s.strip_laps, {5, 10, 15}) &&
                    codec::one_of(s.band_pct, {0.25, 0.5, 1.0}) && codec::one_of(a.drop_threshold_s, {0.2, 0.4, 0.8}) &&
                    codec::one_of<std::uint8_t>(a.drop_laps, {2, 3}) && codec::one_of(a.deg_slope_s_per_lap, {0.05, 0.08, 0.15}) &&
                    target_ok;
    return ok ? 2 : 0;
}

}  // namespace zv::readout
