#pragma once

// Turns one row of a session's local lap manifest query into a manifest
// entry, checking every stored value before it is used: the sync state, the
// chronology, the pit context inside the lap summary, and the telemetry
// blob, which is hashed, decompressed and scanned (with the verdict kept in
// a shared cache). The requested lap must pass every check; any other lap
// degrades instead, down to an entry that holds its id alone.

#include "core/uuid.hpp"
#include "telemetry/blob_verdict_cache.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"
#include "telemetry/sample_text_scanner.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::telemetry {

inline constexpr std::int64_t kMaxManifestChronologyBytes = 65'536;
inline constexpr std::int64_t kMaxManifestSummaryBytes = 262'144;
inline constexpr std::size_t kMaxManifestBlobBytes = 8'388'608;

// The request of a local manifest read: the session, the lap it is read
// for, the compressed digest the requester expects of that lap (64
// lower-case hex digits) and how many lap rows to read at most.
struct LocalManifestRequest {
    core::Uuid session_id;
    core::Uuid requested_lap_id;
    std::optional<std::string> expected_compressed_sha256;
    std::uint32_t row_limit = 100;
};

// The columns of the manifest's lap query, in its order.
enum class ManifestLapColumn : int {
    id = 0,
    is_synced = 1,
    lap_time_ms = 2,
    official_lap_time_ms = 3,
    sim_clean = 4,
    is_valid = 5,
    track_coverage_pct = 6,
    is_out_lap = 7,
    is_in_lap = 8,
    analysis_version = 9,
    chronology_json = 10,  // NULL beyond 65,536 bytes
    summary = 11,          // NULL beyond 262,144 bytes
    telemetry_blob = 12,   // NULL beyond 8,388,608 bytes
    chronology_bytes = 13,
    summary_bytes = 14,
};

// A column holds another storage class than the one asked for.
struct ColumnUnreadable {};

template <class T>
using ColumnValue = std::expected<std::optional<T>, ColumnUnreadable>;

// One row of the lap query, read column by column only when needed, so that
// a lap given up early never has its blob copied. NULL reads as none.
class StoredLapRow {
public:
    virtual ColumnValue<std::int64_t> integer(ManifestLapColumn column) const = 0;
    // REAL, or INTEGER taken as a real.
    virtual ColumnValue<double> real(ManifestLapColumn column) const = 0;
    virtual ColumnValue<std::string> text(ManifestLapColumn column) const = 0;
    virtual ColumnValue<std::vector<std::uint8_t>> blob(ManifestLapColumn column) const = 0;

protected:
    ~StoredLapRow() = default;
};

// Decompresses a stored blob through the bounded history reader and scans
// its samples: one JSON array of 1 to 100,000 objects, each with "v" absent,
// null or 2 (once at most), nested at most 128 levels. Gives the verdict
// (good with the decoded digest and version evidence; too large past 20 MiB
// decoded; otherwise invalid data), or cancelled or deadline when the budget
// ended, which is no verdict on the blob.
std::expected<BlobVerdict, LapReadFailure> scan_stored_blob(std::span<const std::uint8_t> blob,
                                                             const ReadBudget& budget);

// The pit context inside a stored lap summary: none when the summary is not
// an object or has no "pitContext"; invalid data when the text is not JSON
// (a byte order mark included) or the context breaks its own rules.
std::expected<std::optional<PitContext>, LapReadFailure> pit_context_of_summary(std::string_view summary_text);

// `lap_id` is the caller's parse of column 0; `requested` says whether this
// row is the request's lap.
std::expected<HistoricalLapDto, LapReadFailure> read_local_manifest_lap(const StoredLapRow& row,
                                                                         const core::Uuid& lap_id, bool requested,
                                                                         const LocalManifestRequest& request,
                                                                         const ReadBudget& budget,
                                                                         BlobVerdictCache& cache);

}  // namespace zv::telemetry
