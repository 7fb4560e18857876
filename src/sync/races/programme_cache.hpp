#pragma once

// The latest preparation of each race the driver works on, kept per account
// in `race_programmes`, so that a race's programme can be shown and run when
// the backend cannot be reached: the refresh of one race, what a fetch does
// to the cached copy, the read of a copy with its staleness, and the order of
// its practice phases.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "sync/races/programme_phase.hpp"
#include "sync/races/race_combo.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sync {

struct CachedRaceProgramme {
    RacePreparation preparation;
    core::WallTime fetched_at;
    bool stale = false;
};

// A copy older than this counts as stale.
inline constexpr std::chrono::seconds kProgrammeFreshFor{1800};

// What the preparation read gave: none, a preparation, or its error.
using ProgrammeFetch = std::expected<std::optional<RacePreparation>, SyncError>;
using ProgrammeRefresh = std::expected<std::optional<CachedRaceProgramme>, SyncError>;

// Reads the race's preparation for the signed-in account and applies the
// outcome to its cached copy.
core::async::Task<ProgrammeRefresh> refresh_race_programme(SyncService& service, std::string race_id);

// Under the database lock: drops the copy the cloud no longer has, records a
// failed fetch and serves the copy marked stale (sign-in, cancel and version
// errors are returned instead), or stores the fresh preparation. When the
// account epoch moved past `epoch_at_fetch` and another account is signed in
// now, nothing is written and the answer is Cancelled. Cache writes never
// fail the call.
core::async::Task<ProgrammeRefresh> apply_programme_fetch(SyncService& service, core::AccountKey account,
                                                          std::string race_id, ProgrammeFetch fetch,
                                                          core::WallTime now, std::uint64_t epoch_at_fetch);

// The cached copy, stale when a failure is recorded, when it is older than
// `kProgrammeFreshFor` or when it lies in the future. Every fault is logged
// and reads as no copy; nothing is deleted.
std::optional<CachedRaceProgramme> load_cached_race_programme(storage::Connection& connection,
                                                              const core::AccountKey& account,
                                                              std::string_view race_id, core::WallTime now);

// The phases that have a practice type, with it, in view order: the newer
// form (some phase has "purpose") by `order` then type, the older by type
// then `order`; phases without an order after those with one.
std::vector<std::pair<ProgrammePhase, PracticeType>> practice_phases(std::span<const core::Json> phases);

}  // namespace zv::sync
