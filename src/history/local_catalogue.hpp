#pragma once

// The local side of the analysis index: a catalogue snapshot of the sessions
// and laps that the local database holds for one owner scope, read in one
// read transaction under a budgeted local read. It never fails as such: the
// snapshot's completeness and issue say what happened. Also the owner
// predicate that the local reads of stored laps share, and the blob lookup of
// one stored lap.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_catalogue_rows.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history {

// How long after the start of the index command the local read may run.
inline constexpr std::chrono::seconds kLocalCatalogueReadBound{3};

// The owner predicate of the local reads (storage/local_catalogue_rows).
using storage::owner_scope_predicate;

// The predicate for alias s with the owner key in ?3 and the environment key
// in ?4.
const std::string& owner_scope_where_clause();

// "iracing" and "lmu" name their simulator; NULL or any other text is unknown.
telemetry::CatalogueSimulator sim_from_column(const std::optional<std::string>& text);

struct LocalCatalogueRequest {
    core::OwnerScope scope{};
    // The start of the index command; the read ends 3 s after it.
    core::MonotonicTime start{};
    // Raised by the index build when the account scope changes.
    core::async::CancelFlag cancel{};
    // The clock `start` is measured on; null means the steady clock.
    const core::Clock* clock = nullptr;
};

// Blocking: runs on the blocking pool with the database lock held by the
// caller. At most 512 sessions (live first, newest start first, then id
// descending) and 3584 laps (live first, then in their sessions' order, then
// by id) are listed, every entry with owner legacyUnknown. Rows with unusable
// ids or sync states are left out and make the snapshot unavailable with
// invalidData.
telemetry::CatalogueSnapshot read_local_catalogue(storage::Connection& connection,
                                                  const LocalCatalogueRequest& request);

// The stored sample blob of one lap of one session (storage/local_catalogue_rows).
using storage::read_local_lap_blob;

}  // namespace zv::history
