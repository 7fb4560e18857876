#pragma once

// Attaching stored programme results to the stored sessions they were driven
// in: same simulator, car and track, the result's time inside the session's
// span, and the same account when the result's activation names one.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

namespace zv::storage {

// Links every unlinked result that matches exactly one session (or exactly
// one strictly, when several match) and returns how many it linked. An
// ambiguous or colliding result stays unlinked, with a warning, and is tried
// again next pass. Each link is its own statement: a failure stops the pass
// and keeps the links already made. `clock` stamps updated_at.
Result<int> link_program_results_to_sessions(Connection& connection, const core::Clock& clock = system_clock());

}  // namespace zv::storage
