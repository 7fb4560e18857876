/*
 * Turns programme refusals and combo checks into the text and JSON that the front end reads. Most
 * error codes map to a fixed string by enum position, while a combo refusal takes its code from
 * the check it carries. The formatted message builds on that code and appends either the detail or
 * the check's JSON.
 */
#include "programmes/programme_error.hpp"

#include <array>

namespace zv::programmes {

namespace {

using core::Json;

Json combo_identity_json(const std::optional<ComboIdentity>& identity) {
    if (!identity) return nullptr;
    return Json{{"sim", core::optional_json(identity->sim)},
                {"car", core::optional_json(identity->car)},
                {"track", core::optional_json(identity->track)},
                {"trackConfig", core::optional_json(identity->track_config)}};
}

// A missing check, or one that is not blocked, counts as unverified. A blocked check gives its own
// code for the first four refusals; sim, car, track, layout and a blocked check without a refusal
// all share the mismatch code.
std::string_view combo_code(const std::optional<ComboCheck>& check) {
    if (!check || check->state != ComboCheckState::blocked) return "programComboUnverified";
    if (!check->refusal) return "programComboMismatch";
    switch (*check->refusal) {
        case ComboRefusal::no_simulator: return "programNoSimulator";
        case ComboRefusal::session_pending: return "programSessionPending";
        case ComboRefusal::identity_pending: return "programIdentityPending";
        case ComboRefusal::not_practice: return "programNotPractice";
        default: return "programComboMismatch";
    }
}

}  // namespace

std::string_view combo_refusal_text(ComboRefusal refusal) {
    // Indexed by the enum value, so the order must follow ComboRefusal: track is 6 and gives
    // "track".
    constexpr std::array<std::string_view, 8> texts{"noSimulator", "sessionPending", "identityPending", "notPractice",
                                                    "sim",         "car",            "track",           "layout"};
    return texts[static_cast<std::size_t>(refusal)];
}

Json combo_check_json(const ComboCheck& check) {
    constexpr std::array<std::string_view, 4> states{"ready", "warning", "blocked", "unchecked"};
    // Follows ComboWarning, where track comes before car, unlike in ComboRefusal.
    constexpr std::array<std::string_view, 4> warnings{"sim", "track", "car", "race"};
    Json warning_list = Json::array();
    for (const auto warning : check.warnings) warning_list.push_back(warnings[static_cast<std::size_t>(warning)]);
    return Json{{"raceEventId", core::optional_json(check.race_event_id)},
                {"state", states[static_cast<std::size_t>(check.state)]},
                {"refusal", check.refusal ? Json(combo_refusal_text(*check.refusal)) : Json(nullptr)},
                {"warnings", std::move(warning_list)},
                {"expected", combo_identity_json(check.expected)},
                {"live", combo_identity_json(check.live)}};
}

std::string_view programme_error_code(const ProgrammeError& error) {
    constexpr std::array<std::string_view, 9> codes{
        "programLiveUnavailable", "programLiveBusy",         "programNotSignedIn",
        "programNoPreparation",   "programPhaseNotFound",    "programPhaseCannotRun",
        "programInvalidOverrides", "programInvalidPlan",     "programStorage",
    };
    // Must come before the table lookup: combo has the value 9, one past the last of the nine
    // entries.
    if (error.code == ProgrammeErrorCode::combo) return combo_code(error.combo);
    return codes[static_cast<std::size_t>(error.code)];
}

std::string format_programme_error(const ProgrammeError& error) {
    std::string text(programme_error_code(error));
    if (error.code == ProgrammeErrorCode::combo) {
        text += ": ";
        // A check that cannot be written leaves the text after ": " empty.
        if (error.combo) {
            if (auto written = core::write_json_finite(combo_check_json(*error.combo))) text += *written;
        }
    } else if (error.code >= ProgrammeErrorCode::phase_cannot_run) {
        // Relies on the enum order: with combo handled above, this covers phase_cannot_run to
        // storage. An invalid_plan with detail "x" gives "programInvalidPlan: x".
        text += ": " + error.detail;
    }
    return text;
}

}  // namespace zv::programmes
