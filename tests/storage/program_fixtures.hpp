#pragma once

// Rows of the programme tables for the programme tests, on top of the
// seeded test database: results and activations with their NOT NULL columns
// filled, and a closed run as the live kernel would hand it over.

#include "seeded_database.hpp"
#include "storage/programmes/program_results.hpp"

#include <string>
#include <string_view>

namespace zv::storage::testing {

// A result of `live_session_id` closed 10:30-11:00 on 2025-01-01, unlinked.
void program_result_row(SeededDatabase& db, std::string_view id, std::string_view live_session_id,
                        const Cells& cells = {});
// A preset activation of `live_session_id` without an owner.
void program_activation_row(SeededDatabase& db, std::string_view live_session_id, const Cells& cells = {});
// The same with a preparation origin for `owner`/"prod".
void preparation_activation_row(SeededDatabase& db, std::string_view live_session_id, std::string_view owner,
                                const Cells& cells = {});

// A preset run of stint 1 with one laps objective and native evidence of
// three laps (an out-lap, a complete lap, an in-lap).
ClosedProgramRun sample_closed_run();
ProgramPlan sample_plan();
ProgramResultContext sample_context(std::string_view live_session_id = "live-1");

// One path of "a session removed in the cloud never uploads again": the
// session `tombstoned` (is_synced 2) holds a result that still waits (0) as
// if a mark had missed it; no programme path may offer, mark or requeue it.
void expect_programme_paths_skip_tombstone(SeededDatabase& db, std::string_view tombstoned);

}  // namespace zv::storage::testing
