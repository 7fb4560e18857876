#pragma once

// The local lap manifest of one stored session as seen from one requested
// lap: an entry for each lap that is not removed in the cloud (up to the
// request's row limit, the requested lap first, then by id), each checked
// and digested from what is stored, read in one deferred transaction under
// the request's read budget.

#include "storage/connection.hpp"
#include "telemetry/blob_verdict_cache.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"
#include "telemetry/stored_lap_verification.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace zv::analysis {

// ?1 session id, ?2 requested lap id, ?3 row limit, ?4 blob byte cap. Texts
// and blobs over their caps come back as NULL beside their true lengths, so
// they never reach memory.
inline constexpr std::string_view kLocalManifestLapQuery =
    "SELECT id,is_synced,lap_time_ms,official_lap_time_ms,sim_clean,is_valid,track_coverage_pct,is_out_lap,"
    "is_in_lap,analysis_version,"
    "CASE WHEN LENGTH(CAST(chronology_json AS BLOB))<=65536 THEN chronology_json END,"
    "CASE WHEN LENGTH(CAST(summary AS BLOB))<=262144 THEN summary END,"
    "CASE WHEN LENGTH(telemetry_blob)<=?4 THEN telemetry_blob END,"
    "COALESCE(LENGTH(CAST(chronology_json AS BLOB)),0),COALESCE(LENGTH(CAST(summary AS BLOB)),0) "
    "FROM laps WHERE session_id=?1 AND (is_synced IS NULL OR is_synced<>2) "
    "ORDER BY CASE WHEN id=?2 THEN 0 ELSE 1 END,id LIMIT ?3";

// Runs on the blocking pool with the database lock held. The cache belongs
// to the caller's read context and is shared by all its reads. The first
// failing row ends the read with its kind; a stored lap id that is not the
// canonical lower-case hyphenated text of a UUID is invalid data.
std::expected<std::vector<telemetry::HistoricalLapDto>, telemetry::LapReadFailure> read_session_local_manifest(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache);

// The same rows for a caller that has armed the budgeted read and opened the
// transaction itself, to read more in the same snapshot.
std::expected<std::vector<telemetry::HistoricalLapDto>, telemetry::LapReadFailure> read_local_manifest_rows(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache);

}  // namespace zv::analysis
