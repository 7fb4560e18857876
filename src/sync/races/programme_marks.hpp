#pragma once

// The primary items of a cached race programme that runs recorded on this PC
// already met, before those runs reach the cloud: without them the cloud's
// copy would show the items as still open.

#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/programme_phase.hpp"
#include "sync/races/race_combo.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace zv::sync {

// The stored plan (JSON text) was run for `item_id` and fulfils a planned
// stint of the programme's phase `phase_id`.
bool plan_matches_phase(const RacePreparation& programme, std::string_view phase_id, std::string_view item_id,
                        std::string_view plan_text);

// The programme with the marked primary items completed.
CachedRaceProgramme apply_completed_marks(CachedRaceProgramme programme, std::span<const CompletionMark> marks);

// The marks of the account's not yet uploaded runs of the programme's
// preparation that fulfil a planned stint, sorted, each once. The caller
// holds the database lock.
storage::Result<std::vector<CompletionMark>> local_met_marks(storage::Connection& connection,
                                                              const core::AccountKey& account,
                                                              const RacePreparation& programme);

}  // namespace zv::sync
