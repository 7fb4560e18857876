#pragma once

// Starting a practice programme on the live session: the standard preset or
// a phase of a race preparation, checked against the session's car and
// track, stored as an activation, numbered after the runs already driven
// here, and installed in the live kernel in place of the one running.

#include "programmes/commands.hpp"
#include "core/clock.hpp"
#include "core/rig_diagnostic.hpp"
#include "core/sync_state.hpp"
#include "observation/live_access.hpp"
#include "observation/live_service.hpp"
#include "programmes/prior_results.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_error.hpp"
#include "storage/connection.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

// What an accepted activation hands to its store.
struct ActivationInput {
    programme_model::ProgramPlan plan;
    programme_model::PlanSync plan_sync;
    std::vector<CleanLap> clean_laps;
    observation::ProgrammeLiveSession live;
    std::optional<core::AccountKey> account;
    // A preparation phase's primaries the driver has already achieved, and
    // whether every stored run of each was perfect.
    std::vector<std::string> done_primaries;
    std::map<std::string, bool> perfect;
};

// Everything that can fail (the baseline, the engine, the earlier runs, the
// row) is done before the running programme is touched; then the old
// programme is closed and the new one installed in one step. Should the
// live kernel be gone by then, the row is taken back and the controller
// keeps what it had. The caller holds the database lock. The live session id.
std::expected<std::string, ProgrammeError> store_activation(ProgrammeController& controller,
                                                            observation::LiveService& live,
                                                            storage::Connection& connection,
                                                            ActivationInput input,
                                                            const core::Clock& clock);

// The rig reason of an error text's code (the part before its first ":");
// any other text is "refused".
core::RigReason refusal_rig_reason(std::string_view error_text);

}  // namespace zv::programmes
