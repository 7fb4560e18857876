#pragma once

// A processed session made ready for the batch store, outside the database
// lock: every lap prepared in order and, when the session carries a captured
// car setup, the content of its setup_snapshots row (the bounded raw snapshot
// in gzip form with its digest, the mapping diagnostics and the derived
// status fields).

#include "storage/recordings/lap_preparation.hpp"
#include "storage/recordings/processing_error.hpp"
#include "telemetry/processed.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::storage {

inline constexpr std::size_t kMaxSetupSnapshotGzipBytes = 1'048'576;
inline constexpr std::string_view kCurrentSetupValueSpace = "zn-setup-values-v1";

// The derived fields of the row; the rest of the row is copied from the
// session's capture (`PreparedSession::session.setup_snapshot`).
struct PreparedSetupSnapshot {
    std::optional<std::vector<std::uint8_t>> raw_snapshot_gzip;
    std::optional<std::string> raw_snapshot_hash;  // SHA-256 of the gzip bytes
    std::optional<std::int64_t> raw_snapshot_size_bytes;
    std::optional<std::string> canonical_vector_json;
    std::string mapping_diagnostics_json;
    std::string sim;           // "iracing", "lmu", or the capture's own text
    std::string parse_status;  // "parse_failed", "partial", "exact_eligible"
    bool exact_eligible = false;
    std::optional<std::string> parse_error_code;
    bool current_value_space = false;
};

struct PreparedSession {
    telemetry::ProcessedSession session;
    std::vector<PreparedLap> laps;  // in lap order
    std::optional<PreparedSetupSnapshot> setup_snapshot;
};

// The laps are prepared by prepare_laps, with helper tasks on `helpers` when
// given (the caller's blocking pool).
std::expected<PreparedSession, ProcessedSessionError> prepare_processed_session(
    telemetry::ProcessedSession session, const std::optional<core::async::Executor>& helpers = std::nullopt);

// The gzip of the bounded snapshot envelope of a raw setup text.
std::expected<std::vector<std::uint8_t>, ProcessedSessionError> bounded_setup_snapshot_gzip(
    const telemetry::SetupRawText& raw);

}  // namespace zv::storage
