/*
 * Builds and compares the sim, car, track and layout combination that programmes are tied to, and
 * turns recorded lap points into a checked ideal trace. Live identity keys are parsed into the
 * same JSON shape as a stored combo, so that one comparison serves both. The trace builder refuses
 * doubtful input as a whole instead of repairing it. The functions share no state, and failure is
 * an empty optional or false.
 */
#include "programmes/program_combo.hpp"

#include <cmath>

#include "core/session_text.hpp"
#include "core/source_identity.hpp"
#include "live/adapters.hpp"

namespace zv::programmes {

namespace {

constexpr std::size_t kIdealTraceMinInputPoints = 2;
constexpr std::size_t kIdealTraceMaxInputPoints = 100'000;
// Together with the first and last limits this demands real coverage: from 0.002 to 0.998 in steps
// of at most 0.01 takes at least 101 points, so the minimum of 2 is only a cheap early check.
constexpr double kIdealTraceMaxFractionStep = 0.01;
constexpr double kIdealTraceMaxFirstFraction = 0.002;
constexpr double kIdealTraceMinLastFraction = 0.998;
constexpr double kIdealTraceEndToleranceMs = 200.0;
// Thins dense input: after a point kept at 0.1000, one at 0.1003 is skipped and one at 0.1006 is
// kept.
constexpr double kIdealTraceMinSpacing = 5e-4;

// Equal layout texts are one layout; on Le Mans Ultimate's Imola the game
// names one layout "IMOLAELMS" in some builds and "IMOLAWEC" in others.
bool combo_layouts_same(std::string_view sim, std::string_view track, std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto imola_name = [](std::string_view layout) { return layout == "IMOLAELMS" || layout == "IMOLAWEC"; };
    return sim == "lmu" && track == "ImolaWEC_2024" && imola_name(a) && imola_name(b);
}

// A missing layoutId on either side is no match, but two nulls are equal, which is how iRacing
// combos match. Sim and track are read from a alone, because same_car_and_track has compared them
// before it calls this.
bool combo_layouts_match(const core::Json& a, const core::Json& b) {
    const auto layout_a = a.find("layoutId");
    const auto layout_b = b.find("layoutId");
    if (layout_a == a.end() || layout_b == b.end()) return false;
    if (layout_a->is_string() && layout_b->is_string()) {
        const auto track = json_text_field(a, "trackId");
        const auto sim = json_text_field(a, "sim");
        if (!track || !sim) return false;
        return combo_layouts_same(*sim, *track, layout_a->get_ref<const std::string&>(),
                                  layout_b->get_ref<const std::string&>());
    }
    return *layout_a == *layout_b;
}

// Equal neighbours pass, both in fraction and in time; a step backwards, a gap over 0.01 or a
// value that is not finite fails the whole list.
bool ideal_points_valid(const std::vector<IdealTracePoint>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [fraction, elapsed] = points[i];
        if (!std::isfinite(fraction) || !std::isfinite(elapsed) || fraction < 0.0 || fraction > 1.0 || elapsed < 0.0) {
            return false;
        }
        if (i == 0) continue;
        const auto [previous_fraction, previous_elapsed] = points[i - 1];
        if (fraction < previous_fraction || fraction - previous_fraction > kIdealTraceMaxFractionStep ||
            elapsed < previous_elapsed) {
            return false;
        }
    }
    return true;
}

// 1 to 256 visible ASCII bytes without "#"; an iRacing id also without ":".
bool combo_key_id_valid(std::string_view id, bool iracing) {
    if (id.empty() || id.size() > 256) return false;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '#' || (iracing && c == ':')) return false;
    }
    return true;
}

}  // namespace

// Splits a key pair into a combo, or gives nothing if the prefixes are of different sims or an id
// is invalid. For example, "lmu:car:A" with "lmu:track:B#layout=C" gives carId A, trackId B and
// layoutId C; iRacing keys carry no layout, so theirs is null.
std::optional<core::Json> identity_combo_value(std::string_view car_key, std::string_view track_key) {
    if (car_key.size() < 8) return std::nullopt;
    if (car_key.starts_with("iracing:car:")) {
        if (!track_key.starts_with("iracing:track:")) return std::nullopt;
        const std::string_view car = car_key.substr(12);
        const std::string_view track = track_key.substr(14);
        if (!combo_key_id_valid(car, true) || !combo_key_id_valid(track, true)) return std::nullopt;
        // Keys in byte order, as every writer of the combo has them.
        return core::Json{{"carId", car}, {"layoutId", nullptr}, {"sim", "iracing"}, {"trackId", track}};
    }
    if (!car_key.starts_with("lmu:car:") || !track_key.starts_with("lmu:track:")) return std::nullopt;
    const std::string_view rest = track_key.substr(10);
    // The first mark splits track from layout; a further "#" ends up in the layout and is refused
    // by the id check.
    const std::size_t mark = rest.find("#layout=");
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view car = car_key.substr(8);
    const std::string_view track = rest.substr(0, mark);
    const std::string_view layout = rest.substr(mark + 8);
    if (!combo_key_id_valid(car, false) || !combo_key_id_valid(track, false) || !combo_key_id_valid(layout, false)) {
        return std::nullopt;
    }
    return core::Json{{"carId", car}, {"layoutId", layout}, {"sim", "lmu"}, {"trackId", track}};
}

// Absent keys, a null combo and keys that do not parse all count as no match.
bool identity_matches_combo(const std::optional<std::pair<std::string, std::string>>& keys, const core::Json* combo) {
    if (!keys || combo == nullptr) return false;
    const std::optional<core::Json> live = identity_combo_value(keys->first, keys->second);
    return live && same_car_and_track(*live, *combo);
}

// The pair holds the car key first and the track key second. Each number is parsed on its own, so
// one can be present while the other is empty.
IracingKeyNumbers live_iracing_key_numbers(const std::optional<std::pair<std::string, std::string>>& keys) {
    if (!keys) return {};
    const auto number = [](std::string_view key, std::string_view prefix) -> std::optional<std::uint32_t> {
        if (!key.starts_with(prefix)) return std::nullopt;
        return core::parse_u32_plus(key.substr(prefix.size()));
    };
    return {.track = number(keys->second, live::kIracingTrackPrefix), .car = number(keys->first, live::kIracingCarPrefix)};
}

// The view points into the string inside value, so it holds only while that Json lives unchanged;
// an empty string is returned as present, not as missing.
std::optional<std::string_view> json_text_field(const core::Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

// Car ids are compared by the sim's canonical form, track ids byte for byte. The layout check
// comes last because it relies on sim and track being equal already.
bool same_car_and_track(const core::Json& a, const core::Json& b) {
    const auto sim_a = json_text_field(a, "sim");
    const auto sim_b = json_text_field(b, "sim");
    const auto car_a = json_text_field(a, "carId");
    const auto car_b = json_text_field(b, "carId");
    if (!sim_a || !sim_b || !car_a || !car_b) return false;
    const auto track_a = json_text_field(a, "trackId");
    const auto track_b = json_text_field(b, "trackId");
    return *sim_a == *sim_b && core::canonical_ids_match(*sim_a, *car_a, *car_b) && track_a && track_b &&
           *track_a == *track_b && combo_layouts_match(a, b);
}

std::optional<IdealTrace> divuved_ideal_trace(std::string identity, std::optional<std::uint32_t> lap_number,
                                              std::uint32_t lap_time_ms, std::vector<std::uint32_t> sector_times_ms,
                                              std::vector<IdealTracePoint> points) {
    if (lap_time_ms == 0 || points.size() < kIdealTraceMinInputPoints || points.size() > kIdealTraceMaxInputPoints) {
        return std::nullopt;
    }
    if (!ideal_points_valid(points)) return std::nullopt;
    const double lap_ms = lap_time_ms;
    // The points must reach both ends of the lap, and the last time may differ from the lap time
    // by up to 200 ms: for a lap of 90000 ms, 89850 passes and 89700 does not.
    if (points.front().first > kIdealTraceMaxFirstFraction || points.back().first < kIdealTraceMinLastFraction ||
        std::fabs(points.back().second - lap_ms) > kIdealTraceEndToleranceMs) {
        return std::nullopt;
    }

    IdealTrace trace{std::move(identity), {}, {}, lap_number, lap_time_ms};
    trace.points.reserve(std::min(points.size() + 2, kIdealTraceMaxPoints));
    trace.points.emplace_back(0.0, 0.0);
    for (const auto& point : points) {
        // Points at exactly 0 or 1 are dropped, since the exact ends (0, 0) and (1, lap time) are
        // added by hand.
        if (!(point.first > 0.0 && point.first < 1.0)) continue;
        if (point.first < trace.points.back().first + kIdealTraceMinSpacing) continue;
        // One place is kept for the closing point; a trace that would overflow is refused, not cut
        // short.
        if (trace.points.size() >= kIdealTraceMaxPoints - 1) return std::nullopt;
        trace.points.push_back(point);
    }
    trace.points.emplace_back(1.0, lap_ms);

    // Summed wide, so that times wrapping around 2^32 cannot pass for the lap time.
    std::uint64_t sector_sum = 0;
    for (const std::uint32_t sector : sector_times_ms) {
        if (sector == 0) return std::nullopt;
        sector_sum += sector;
    }
    // The sectors must add up to the lap time exactly, with no tolerance: 30000, 35000 and 25000
    // fit a lap of 90000 only. An empty list is refused too.
    if (sector_times_ms.empty() || sector_sum != lap_time_ms) return std::nullopt;
    trace.sector_times_ms = std::move(sector_times_ms);
    return trace;
}

}  // namespace zv::programmes
