/*
 * Judges whether the live session suits a programme and, when a race is named, compares simulator,
 * track, layout and car with the race's row. run_combo_check settles the session first, then picks
 * one comparison by simulator, which records either a failing part, which blocks, or warnings,
 * which the driver can acknowledge. combo_refusal turns the finished check into an error or lets
 * it through, refresh_status_combo puts fresh checks into the status record, and the log functions
 * write one line per check.
 */
#include "programmes/combo_check.hpp"

#include "core/log_fmt.hpp"
#include "core/rig_diagnostic.hpp"
#include "core/simulator_kind.hpp"
#include "storage/time_text.hpp"
#include "programmes/program_combo.hpp"
#include "sync/races/race_match_read.hpp"

#include <array>
#include <limits>
#include <utility>

namespace zv::programmes {

namespace {

std::string_view combo_race_sim_text(sync::RaceSimKind kind) {
    switch (kind) {
        case sync::RaceSimKind::iracing: return "iracing";
        case sync::RaceSimKind::lmu: return "lmu";
        case sync::RaceSimKind::other: break;
    }
    return "other";
}

// The three Le Mans Ultimate ids of the live canonical keys; none for iRacing keys and invalid ones.
std::optional<sync::RaceCanonicalIds> combo_live_lmu_ids(const observation::ProgrammeLiveSession& live) {
    if (!live.combo) return std::nullopt;
    const auto value = identity_combo_value(live.combo->car, live.combo->track);
    // A missing sim field compares unequal too, so only keys that name lmu go on.
    if (!value || json_text_field(*value, "sim") != "lmu") return std::nullopt;
    const auto car = json_text_field(*value, "carId");
    const auto track = json_text_field(*value, "trackId");
    const auto layout = json_text_field(*value, "layoutId");
    if (!car || !track || !layout) return std::nullopt;
    return sync::checked_canonical_ids(*car, *track, *layout);
}

ComboMatchBasis combo_track_basis(const sync::TrackMatch& match) {
    return match.level == 2 ? ComboMatchBasis::normalised_name : ComboMatchBasis::name;
}

// Verdict 1 alone counts as a matched layout; any other that gets here is reported as not
// compared, which adds no warning.
ComboLayoutMatch combo_layout_of(const sync::TrackMatch& match) {
    return match.verdict == 1 ? ComboLayoutMatch::matched : ComboLayoutMatch::not_compared;
}

// Level 5 adds a warning and leaves car_by unset; level 1 is recorded as a name match and any
// other level, such as 3, as a match by tokens. A live session without a car is compared as empty
// text. The failing part is not touched, so differing car names alone do not block.
void combo_compare_cars_by_name(ComboMatch& match, const sync::MatchingRaceRow& race,
                          const observation::ProgrammeLiveSession& live) {
    const std::uint8_t level = sync::match_car_name(race.car, live.car.value_or(""));
    if (level == 5) {
        match.warnings.push_back(ComboWarning::car);
        return;
    }
    match.car_by = level == 1 ? ComboMatchBasis::name : ComboMatchBasis::tokens;
}

// A track that does not match (verdict 3) only warns and leaves track_by and layout unset;
// otherwise both are set together. The car is compared in either case, so one race can give a
// track and a car warning at once.
void combo_compare_by_names(ComboMatch& match, const sync::MatchingRaceRow& race,
                      const observation::ProgrammeLiveSession& live) {
    const auto layout = live.track_config ? std::optional<std::string_view>(*live.track_config) : std::nullopt;
    const sync::TrackMatch track = sync::match_race_track(race.track, live.track.value_or(""), layout);
    if (track.verdict == 3) {
        match.warnings.push_back(ComboWarning::track);
    } else {
        match.track_by = combo_track_basis(track);
        match.layout = combo_layout_of(track);
    }
    combo_compare_cars_by_name(match, race, live);
}

// The track number decides first: 18 live against 18 in the race settles track and layout
// together, while the car still goes by name. Names take over when a number is missing, and when
// the numbers disagree they choose between a warning and a block.
void combo_compare_iracing(ComboMatch& match, const sync::MatchingRaceRow& race, const observation::ProgrammeLiveSession& live) {
    std::optional<std::pair<std::string, std::string>> keys;
    if (live.combo) keys.emplace(live.combo->car, live.combo->track);
    const auto live_number = live_iracing_key_numbers(keys).track;
    // A race number outside 0 to 4294967295 counts as absent, so -1 leads to the comparison by
    // names rather than to a mismatch.
    const bool race_number_fits = race.iracing_track_id && *race.iracing_track_id >= 0 &&
                                  *race.iracing_track_id <= std::numeric_limits<std::uint32_t>::max();
    if (!live_number || !race_number_fits) {
        combo_compare_by_names(match, race, live);
        return;
    }
    if (static_cast<std::int64_t>(*live_number) == *race.iracing_track_id) {
        match.track_by = ComboMatchBasis::id;
        match.layout = ComboLayoutMatch::id;
        combo_compare_cars_by_name(match, race, live);
        return;
    }
    // The numbers disagree: the names may still name this track and layout.
    const std::string live_track = live.track.value_or("");
    const auto config = live.track_config ? std::optional<std::string_view>(*live.track_config) : std::nullopt;
    if (sync::match_race_track(race.track, live_track, config).verdict == 1) {
        match.warnings.push_back(ComboWarning::track);
        combo_compare_cars_by_name(match, race, live);
        return;
    }
    // Comparing again without the config finds the part to blame: verdict 3 even then means the
    // track, anything else the layout.
    const sync::TrackMatch without_config = sync::match_race_track(race.track, live_track, std::nullopt);
    match.failing = without_config.verdict == 3 ? ComboMismatchPart::track : ComboMismatchPart::layout;
}

void combo_compare_lmu(ComboMatch& match, const sync::MatchingRaceRow& race, const observation::ProgrammeLiveSession& live,
                 const std::optional<sync::RaceCanonicalIds>& live_ids) {
    const auto race_ids = sync::race_canonical_ids(race);
    // run_combo_check has already blocked missing live ids where the race has its own, so from
    // there this fallback means the race row has no ids.
    if (!live_ids || !race_ids) {
        combo_compare_by_names(match, race, live);
        return;
    }
    // A differing track or layout returns before any basis is recorded and before the cars are
    // compared.
    switch (sync::compare_canonical_track_layout(*live_ids, *race_ids)) {
        case sync::CanonicalTrackVerdict::track_differs: match.failing = ComboMismatchPart::track; return;
        case sync::CanonicalTrackVerdict::layout_differs: match.failing = ComboMismatchPart::layout; return;
        case sync::CanonicalTrackVerdict::same: break;
    }
    match.track_by = ComboMatchBasis::id;
    match.layout = ComboLayoutMatch::id;
    if (sync::canonical_ids_match("lmu", race_ids->car, live_ids->car)) {
        match.car_by = ComboMatchBasis::id;
    } else {
        // Unlike a differing name, a differing car id blocks; track_by and layout stay set, so the
        // log still shows that the track agreed.
        match.failing = ComboMismatchPart::car;
    }
}

ComboRefusal combo_refusal_of(ComboMismatchPart part) {
    switch (part) {
        case ComboMismatchPart::sim: return ComboRefusal::sim;
        case ComboMismatchPart::track: return ComboRefusal::track;
        case ComboMismatchPart::layout: return ComboRefusal::layout;
        case ComboMismatchPart::car: break;
    }
    return ComboRefusal::car;
}

void combo_block(ComboCheck& check, ComboRefusal refusal) {
    check.state = ComboCheckState::blocked;
    check.refusal = refusal;
}

std::string_view combo_state_name(ComboCheckState state) {
    switch (state) {
        case ComboCheckState::ready: return "Ready";
        case ComboCheckState::warning: return "Warning";
        case ComboCheckState::blocked: return "Blocked";
        case ComboCheckState::unchecked: break;
    }
    return "Unchecked";
}

std::string_view combo_refusal_name(ComboRefusal refusal) {
    // Indexed by the enum's value, so the order must follow the declaration of ComboRefusal, and a
    // value added there needs its name here or the index runs past the array. The other name
    // tables below work the same way.
    constexpr std::array<std::string_view, 8> names{"NoSimulator", "SessionPending", "IdentityPending", "NotPractice",
                                                    "Sim",         "Car",            "Track",           "Layout"};
    return names[static_cast<std::size_t>(refusal)];
}

std::string combo_warning_names(const std::vector<ComboWarning>& warnings) {
    constexpr std::array<std::string_view, 4> names{"Sim", "Track", "Car", "Race"};
    std::string out = "[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[static_cast<std::size_t>(warnings[i])];
    }
    return out + "]";
}

std::string_view combo_basis_text(ComboMatchBasis basis) {
    constexpr std::array<std::string_view, 5> texts{"id", "name", "normalisedName", "tokens", "unverified"};
    return texts[static_cast<std::size_t>(basis)];
}

std::string_view combo_layout_match_text(ComboLayoutMatch layout) {
    constexpr std::array<std::string_view, 3> texts{"id", "matched", "notCompared"};
    return texts[static_cast<std::size_t>(layout)];
}

}  // namespace

// Returns at the first answer that ends the check, from the session inwards to the race. The match
// is created only past those returns, so an empty match in the result means that the fields were
// never compared.
ComboCheckResult run_combo_check(const std::optional<observation::ProgrammeLiveSession>& live,
                                 const std::optional<std::string>& race_event_id,
                                 const std::optional<sync::MatchingRaceRow>& race) {
    ComboCheckResult result;
    ComboCheck& check = result.check;
    check.race_event_id = race_event_id;
    check.state = ComboCheckState::ready;
    const sync::RaceSimKind race_kind = race ? sync::sim_kind_of_text(race->sim) : sync::RaceSimKind::other;
    // Filled before the session is judged, so that a check blocked for the session still carries
    // what the race expects.
    if (race_event_id && race) {
        check.expected = ComboIdentity{.sim = std::string(combo_race_sim_text(race_kind)), .car = race->car,
                                       .track = race->track};
    }
    if (!live) {
        combo_block(check, ComboRefusal::no_simulator);
        return result;
    }
    check.live = ComboIdentity{.sim = std::string(core::simulator_kind_text(live->simulator)),
                               .car = live->car,
                               .track = live->track,
                               .track_config = live->track_config};
    const live::SessionKindTag kind = live->session_kind.tag;
    // Tested ahead of the practice rule, which an unknown kind would fail too, so that the refusal
    // says pending and not the wrong kind of session.
    if (kind == live::SessionKindTag::unknown) {
        combo_block(check, ComboRefusal::session_pending);
        return result;
    }
    if (kind != live::SessionKindTag::practice && kind != live::SessionKindTag::offline_testing) {
        combo_block(check, ComboRefusal::not_practice);
        return result;
    }
    if (!race_event_id) return result;
    // A race without a row leaves nothing to compare with; the check ends unchecked, not blocked,
    // so the driver can still acknowledge it.
    if (!race) {
        check.state = ComboCheckState::unchecked;
        return result;
    }
    const bool live_is_lmu = live->simulator == core::SimulatorKind::lmu;
    const std::optional<sync::RaceCanonicalIds> live_ids = live_is_lmu ? combo_live_lmu_ids(*live) : std::nullopt;
    // Blocks only when the race has ids to compare with; if neither side has them, the comparison
    // goes on by names.
    if (live_is_lmu && !live_ids && sync::race_canonical_ids(*race)) {
        combo_block(check, ComboRefusal::identity_pending);
        return result;
    }

    ComboMatch& match = result.match.emplace();
    const bool race_is_lmu = race_kind == sync::RaceSimKind::lmu;
    // A race simulator that is not recognised leaves only the names to compare, so this branch
    // ends in a warning and cannot block.
    if (race_kind == sync::RaceSimKind::other) {
        match.warnings.push_back(ComboWarning::sim);
        combo_compare_by_names(match, *race, *live);
    } else if (race_is_lmu != live_is_lmu) {
        match.failing = ComboMismatchPart::sim;
    } else if (live_is_lmu) {
        combo_compare_lmu(match, *race, *live, live_ids);
    } else {
        combo_compare_iracing(match, *race, *live);
    }

    // A failing part wins over warnings; with neither, the state stays ready as set at the start.
    if (match.failing) {
        combo_block(check, combo_refusal_of(*match.failing));
    } else if (!match.warnings.empty()) {
        check.state = ComboCheckState::warning;
        check.warnings = match.warnings;
    }
    return result;
}

// A block stands even when acknowledged. The check is a copy, so rewriting unchecked into a
// warning changes only the returned error, and the caller's own check keeps its state.
std::optional<ProgrammeError> combo_refusal(ComboCheck check, bool acknowledged) {
    switch (check.state) {
        case ComboCheckState::ready: return std::nullopt;
        case ComboCheckState::warning:
            if (acknowledged) return std::nullopt;
            break;
        case ComboCheckState::blocked: break;
        case ComboCheckState::unchecked:
            if (acknowledged) return std::nullopt;
            check.state = ComboCheckState::warning;
            check.warnings = {ComboWarning::race};
            break;
    }
    core::emit_rig_diagnostic({.boundary = core::RigBoundary::activation, .reason = core::RigReason::refused,
                               .sim = "unknown", .ids = {}, .generation = std::nullopt,
                               .context_revision = std::nullopt},
                              storage::system_clock());
    return ProgrammeError{.code = ProgrammeErrorCode::combo, .detail = {},
                                      .combo = std::move(check)};
}

void refresh_status_combo(ProgrammeStatus& status,
                          const std::optional<observation::ProgrammeLiveSession>& live,
                          const std::optional<std::string>& user_id, const std::optional<std::string>& race_event_id) {
    // Without a race the check can only refuse for the session itself.
    status.activation_blocked = run_combo_check(live, std::nullopt, std::nullopt).check.refusal;
    std::optional<std::string> race_id = race_event_id;
    // The suggested race is used only when none was given. With neither, the old combo is cleared
    // so that it does not outlive its race.
    if (!race_id && status.suggestion.suggestion) race_id = status.suggestion.suggestion->race_event_id;
    if (!race_id) {
        status.combo.reset();
        return;
    }
    std::optional<sync::MatchingRaceRow> row;
    // Without a user id the row stays empty, and the check comes out unchecked unless the session
    // itself blocks first.
    if (user_id) row = sync::cached_matching_race(*user_id, *race_id);
    status.combo = run_combo_check(live, race_id, row).check;
}

void log_combo_check(std::string_view origin, const ComboCheck& check, const std::optional<ComboMatch>& match,
                     bool acknowledged, bool allowed) {
    const std::string refusal =
        check.refusal ? "Some(" + std::string(combo_refusal_name(*check.refusal)) + ")" : std::string("None");
    const std::string warnings = combo_warning_names(check.warnings);
    // The comparisons set both fields or neither; testing both also guards the two dereferences
    // below.
    const bool track_logged = match && match->layout && match->track_by;
    const std::string_view track_by = track_logged ? combo_basis_text(*match->track_by) : "";
    const std::string_view layout = track_logged ? combo_layout_match_text(*match->layout) : "";
    const std::string_view car_by = match && match->car_by ? combo_basis_text(*match->car_by) : "";
    // Stands in for a missing side so that its fields read as empty text; it must live as long as
    // the two references.
    const ComboIdentity none;
    const ComboIdentity& live = check.live ? *check.live : none;
    const ComboIdentity& race = check.expected ? *check.expected : none;
    const auto text = [](const std::optional<std::string>& value) -> std::string_view {
        return value ? std::string_view(*value) : std::string_view();
    };
    namespace log = core::log;
    // Fields without a value are left out, not written empty.
    std::string line = log::render("[programme] combo check", {{"origin", origin}});
    if (check.race_event_id) line += log::render("", {{"race", *check.race_event_id}});
    line += log::render("", {{"state", combo_state_name(check.state)}, {"refusal", refusal}, {"warnings", warnings}});
    if (track_logged) line += log::render("", {{"track_by", track_by}, {"layout", layout}});
    if (!car_by.empty()) line += log::render("", {{"car_by", car_by}});
    line += log::render("", {{"live_sim", text(live.sim)}, {"live_car", text(live.car)},
                             {"live_track", text(live.track)}, {"live_track_config", text(live.track_config)},
                             {"race_sim", text(race.sim)}, {"race_car", text(race.car)},
                             {"race_track", text(race.track)}, {"acknowledged", acknowledged},
                             {"allowed", allowed}});
    log::logger<"commands::program::combo">()->info("{}", line);
}

// There is no check to show in this case, so the line carries no race, state or warnings, and
// allowed is fixed at false.
void log_combo_check_live_busy(std::string_view origin) {
    core::log::event(core::log::logger<"commands::program::combo">(), core::log::Level::info, "[programme] combo check",
                     {{"origin", origin}, {"refusal", "liveBusy"}, {"allowed", false}});
}

}  // namespace zv::programmes
