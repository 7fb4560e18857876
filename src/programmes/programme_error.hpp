#pragma once

// The refusal every programme command answers with: a code the front end
// tells refusals apart by, and for some a detail after ": ".

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::programmes {

enum class ProgrammeErrorCode : std::uint8_t {
    live_unavailable,
    live_busy,
    not_signed_in,
    no_preparation,
    phase_not_found,
    phase_cannot_run,
    invalid_overrides,
    invalid_plan,
    storage,
};

struct ProgrammeError {
    ProgrammeErrorCode code = ProgrammeErrorCode::live_unavailable;
    std::string detail;  // only the codes from phase_cannot_run on carry one
    friend bool operator==(const ProgrammeError&, const ProgrammeError&) = default;
};

std::string_view programme_error_code(const ProgrammeError& error);
// The code alone, or the code, ": " and the detail.
std::string format_programme_error(const ProgrammeError& error);

}  // namespace zv::programmes
