#pragma once

// The exchange that asks the remote engineer server to compute and save the
// comparison of two laps: under the scope's owner lock the grant and session
// are brought to health, the session's account is confirmed, the grant must
// be the session's and hold the write scope word, then one POST to
// "/api/v1/historical-comparison" with the grant's bearer token. The reply is
// read strictly and tied to the request before anything reaches the caller.
// Every failure is a historical failure code with its outcome: "uncertain"
// once the request was handed to the transport (the server may have saved
// the comparison), "notApplied" before; the server's own refusal keeps its
// code and outcome.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/historical_comparison_contract.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "workspace/calendar_records.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kHistoricalComparisonPath = "/api/v1/historical-comparison";
// The nesting of "[" and "{" a comparison reply may have.
inline constexpr std::size_t kMaxComparisonReplyDepth = 16;
inline constexpr std::size_t kMaxComparisonTextBytes = 512;
inline constexpr std::size_t kMaxComparisonNoteBytes = 2'048;
// Lap times of a saved comparison: 1 ms to 2^31 - 1 ms.
inline constexpr std::int64_t kMaxComparisonLapTimeMs = 2'147'483'647;

// Schema version 1; the four ids canonical RFC 4122 values; two different
// laps; a track name of 1 to 512 bytes, a track configuration of at most 512
// and a note of at most 2,048, none with a NUL byte; and a request body that
// can be written in at most 8,192 bytes.
bool validate_comparison_request(const ComparisonRequest& request);

// The server's answer to a save, and the command's success.
struct HistoricalComparisonReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    core::Uuid owner_id;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    core::Uuid driver_lap_id;
    core::Uuid reference_lap_id;
    SavedComparison comparison;
    bool source_current = false;

    friend bool operator==(const HistoricalComparisonReply&, const HistoricalComparisonReply&) = default;
};

// Exactly the ten keys (or the array of their values in order): ids strict
// canonical texts, the comparison as read_saved_comparison reads it. The
// values are the reply's, still to be checked against the request.
std::expected<HistoricalComparisonReply, core::JsonError> read_historical_comparison_reply(const core::Json& value);

// Whether the reply is the save of `request` for `owner`, checked in this
// order: schema version 1, the contract, the owner, the operation, session,
// simulator, both laps, the reference source, the note, the track name
// (equal, then 1 to 512 bytes without NUL), the car name (the same bounds),
// both lap times from 1 to 2^31 - 1 ms, the delta as driver minus reference,
// and the deltas document of the two laps.
bool comparison_reply_matches(const HistoricalComparisonReply& reply, const core::Uuid& owner,
                              const ComparisonRequest& request);

// The ten keys in order, the comparison's nine in order, ids as canonical
// text, the deltas document as received.
core::Json historical_comparison_reply_json(const HistoricalComparisonReply& reply);

using ComparisonExchangeResult = std::expected<HistoricalComparisonReply, workspace::CalendarFailure>;

// The exchange for `request` under the scope's open `vault`, within
// `budget` (as begin_remote_call gave it). `dispatched` is raised just
// before the request is handed to the transport. The caller races the
// result against the budget once more: a result that comes after the budget
// ended is not the caller's.
core::async::Task<ComparisonExchangeResult> request_historical_comparison(
    RemoteGrantSettings settings, McpGrantVaultHandle vault, ComparisonRequest request, RemoteCallBudget budget,
    std::shared_ptr<std::atomic<bool>> dispatched);

}  // namespace zv::engineer
