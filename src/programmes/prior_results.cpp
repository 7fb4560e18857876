/*
 * Turns stored rows into achieved pairs, perfect flags and clean laps. The pair and flag readers
 * both carry evidence into the stored plan and let the caller's `counts` decide whether a run
 * applies; perfect_map then cuts the flags down to one phase. The lap reader joins laps with
 * session conditions and settles one surface for each session before it builds the laps. Storage
 * errors go back to the caller, whereas an unusable lap value becomes an empty one and the lap is
 * kept.
 */
#include "programmes/prior_results.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "storage/programmes/program_activations.hpp"
#include "telemetry/tire_sector_read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::programmes {

namespace {

using storage::TrackSurface;

// Empty for a missing value and for one outside `min` to 4294967295, so the cast cannot wrap. With
// `min` 1 a stored 0 gives none; with `min` 0 it gives 0.
std::optional<std::uint32_t> stored_lap_u32(const std::optional<std::int64_t>& value, std::int64_t min) {
    if (!value || *value < min || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The surface a results' conditions record names, when it is of the first version.
std::optional<TrackSurface> conditions_surface(std::string_view text) {
    const auto value = core::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto version = value->find("v");
    // The version has to be the integer 1. The text "1" or the number 1.0 is turned down, and the
    // record then names no surface.
    if (version == value->end() || !version->is_number_integer() || *version != 1) return std::nullopt;
    const auto surface = value->find("surface");
    if (surface == value->end() || !surface->is_string()) return std::nullopt;
    const auto& name = surface->get_ref<const std::string&>();
    if (name == "dry") return TrackSurface::dry;
    if (name == "wet") return TrackSurface::wet;
    if (name == "mixed") return TrackSurface::mixed;
    return std::nullopt;
}

struct SessionSurface {
    std::optional<TrackSurface> surface;
    std::optional<double> precipitation;
};

}  // namespace

storage::Result<std::vector<DonePair>> read_done_pairs(storage::Connection& connection, std::string_view preparation_id,
                                                       std::string_view owner, std::string_view environment,
                                                       const RunCountsForPhase& counts) {
    const auto rows = ZV_TRY(storage::preparation_unsynced_met_items(connection, preparation_id, owner, environment));
    std::vector<DonePair> pairs;
    for (const auto& row : rows) {
        const auto plan = storage::carry_v2_evidence(row.plan_json, row.outcome_json, owner, environment);
        if (counts(row.phase_id, row.item_id, plan)) pairs.push_back({row.phase_id, row.item_id});
    }
    std::sort(pairs.begin(), pairs.end());
    // `unique` removes only neighbours, so the sort has to come first: (p, b), (p, a), (p, b)
    // becomes (p, a), (p, b).
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

storage::Result<std::map<DonePair, bool>> read_perfect_flags(storage::Connection& connection,
                                                             std::string_view preparation_id, std::string_view owner,
                                                             std::string_view environment,
                                                             const RunCountsForPhase& counts) {
    const auto rows = ZV_TRY(storage::preparation_met_items(connection, preparation_id, owner, environment));
    std::map<DonePair, bool> flags;
    for (const auto& row : rows) {
        const auto plan = storage::carry_v2_evidence(row.plan_json, row.outcome_json, owner, environment);
        // A run that no longer counts is skipped, not taken as imperfect, so a pair without a
        // counted run has no entry at all.
        if (!counts(row.phase_id, row.item_id, plan)) continue;
        // The first counted run sets the flag and later ones can only lower it: true, false, true
        // ends as false.
        const auto [entry, first] = flags.try_emplace(DonePair{row.phase_id, row.item_id}, row.any_perfect);
        if (!first && !row.any_perfect) entry->second = false;
    }
    return flags;
}

// Done items without a flag are left out of the result, not given as false. Within one phase an
// item id occurs once in `flags`, so `emplace` never meets an existing key.
std::map<std::string, bool> perfect_map(const std::map<DonePair, bool>& flags, std::string_view phase_id,
                                        std::span<const std::string> done_primary_items) {
    std::map<std::string, bool> out;
    for (const auto& [pair, perfect] : flags) {
        if (pair.phase_id != phase_id) continue;
        if (std::find(done_primary_items.begin(), done_primary_items.end(), pair.item_id) == done_primary_items.end()) {
            continue;
        }
        out.emplace(pair.item_id, perfect);
    }
    return out;
}

std::vector<std::uint32_t> complete_sector_times(const std::optional<std::string>& text) {
    if (!text) return {};
    auto read = telemetry::deserialize_sector_times(*text);
    if (!read) return {};
    auto sectors = read->sectors;
    std::stable_sort(sectors.begin(), sectors.end(),
                     [](const auto& a, const auto& b) { return a.sector_num < b.sector_num; });
    std::vector<std::uint32_t> times;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        // After the sort, place and number must agree, which catches gaps and repeats alike: 0, 2
        // fails at place 1, and so does 0, 0, 1. One bad sector empties the whole result.
        if (sectors[i].sector_num != i || sectors[i].time_ms == 0) return {};
        times.push_back(sectors[i].time_ms);
    }
    return times;
}

storage::Result<std::vector<CleanLap>> read_clean_laps(storage::Connection& connection,
                                                       const storage::CleanLapFilter& filter) {
    const auto rows = ZV_TRY(storage::clean_lap_rows(connection, filter));
    if (rows.empty()) return std::vector<CleanLap>{};

    // Sessions in the order first met, with the precipitation of their first row.
    std::vector<std::string> ids;
    std::map<std::string, SessionSurface> sessions;
    for (const auto& row : rows) {
        if (sessions.try_emplace(row.session_id, SessionSurface{std::nullopt, row.precipitation}).second) {
            ids.push_back(row.session_id);
        }
    }
    const auto conditions = ZV_TRY(storage::session_result_conditions(connection, ids));
    for (const auto& row : conditions) {
        const auto found = sessions.find(row.session_id);
        const auto surface = conditions_surface(row.conditions_json);
        if (found == sessions.end() || !surface) continue;
        // The first surface found for a session is taken, and a different one makes it mixed,
        // which then stays: dry, wet, wet ends as mixed. Records without a usable surface have no
        // say.
        auto& session = found->second.surface;
        if (!session) {
            session = surface;
        } else if (*session != *surface) {
            session = TrackSurface::mixed;
        }
    }
    // Has to follow the loop above, as it adjusts the outcome: rain turns dry or undetermined into
    // mixed and leaves wet alone. Precipitation that is absent, not finite or not above zero
    // changes nothing.
    for (auto& [id, session] : sessions) {
        const bool raining = session.precipitation && std::isfinite(*session.precipitation) && *session.precipitation > 0;
        if (raining && (!session.surface || *session.surface == TrackSurface::dry)) session.surface = TrackSurface::mixed;
    }

    std::vector<CleanLap> laps;
    laps.reserve(rows.size());
    for (const auto& row : rows) {
        std::optional<float> temperature;
        // The bound of 1e30 lies within the range of float, so the cast from double cannot
        // overflow; other values leave the temperature empty.
        if (row.track_temp_c && std::isfinite(*row.track_temp_c) && std::fabs(*row.track_temp_c) < 1e30) {
            temperature = static_cast<float>(*row.track_temp_c);
        }
        laps.push_back(CleanLap{.session_id = row.session_id,
                                .lap_number = stored_lap_u32(row.lap_number, 0),
                                .lap_time_ms = stored_lap_u32(row.lap_time_ms, 1),
                                .sector_times_ms = complete_sector_times(row.sector_times),
                                .track_temp_c = temperature,
                                .surface = sessions[row.session_id].surface});
    }
    return laps;
}

}  // namespace zv::programmes
