#include "programmes/programme_error.hpp"

#include <array>

namespace zv::programmes {

std::string_view programme_error_code(const ProgrammeError& error) {
    constexpr std::array<std::string_view, 9> codes{
        "programLiveUnavailable", "programLiveBusy",         "programNotSignedIn",
        "programNoPreparation",   "programPhaseNotFound",    "programPhaseCannotRun",
        "programInvalidOverrides", "programInvalidPlan",     "programStorage",
    };
    return codes[static_cast<std::size_t>(error.code)];
}

std::string format_programme_error(const ProgrammeError& error) {
    std::string text(programme_error_code(error));
    if (error.code >= ProgrammeErrorCode::phase_cannot_run) text += ": " + error.detail;
    return text;
}

}  // namespace zv::programmes
