#pragma once

// The history metadata read of one stored session, or of one lap of it: the
// front end's request (its strict JSON form and the checks, in a fixed
// order, that turn it into the selection the reply echoes), the reply's
// JSON, and the local halves of the read: the session's catalogue document
// built from the local database for the request's inventory page, and the
// two blocking steps that bracket the read (removed-in-the-cloud check and
// first local document; the same again at the end, which must be unchanged).

#include "history/lap_request.hpp"
#include "core/json.hpp"
#include "storage/connection.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history {

// A request as decoded: JSON types only; validate_history_metadata_request
// checks the values.
struct HistoryMetadataInput {
    std::uint8_t schema_version = 0;
    ScopeInput scope;
    std::string source;
    std::string snapshot_id;
    std::string session_id;
    std::string sim;
    std::optional<std::string> lap_id;
    std::uint64_t inventory_offset = 0;
    std::optional<std::string> expected_inventory_sha256;
    std::optional<std::string> expected_metadata_revision;
};

// The ten keys, each present (lapId and the two expectations may be null),
// as an object without unknown or repeated keys or as the array of the ten
// values in order.
std::expected<HistoryMetadataInput, core::JsonError> decode_history_metadata_request(const core::Json& value);

// The checks in their order; the first broken one is "invalidSelection".
std::expected<telemetry::HistoryMetadataRequest, LapCommandFailure> validate_history_metadata_request(
    const HistoryMetadataInput& input);

// {"schemaVersion":1,"selection":…,"reason":…,"metadata":…}; the metadata
// is written only with the reason "none" (null otherwise).
std::string serialize_history_metadata_reply(const telemetry::HistoryMetadataRequest& selection,
                                             std::string_view reason,
                                             const telemetry::HistoricalMetadataEnvelope* metadata);

// The local catalogue document of the request, read for its scope's owner in
// one deferred transaction under the budget: the session header, the page of
// visible laps at the request's offset and the named lap (the local laps
// page when a lap is named), bound to the request (identity and expected
// inventory digest: content changed; the document's own rules and the page
// offset: their failures).
std::expected<telemetry::HistoricalMetadataEnvelope, telemetry::LapReadFailure> read_local_lap_catalogue(
    storage::Connection& connection, const telemetry::HistoryMetadataRequest& request,
    const telemetry::ReadBudget& budget);

// The first step of the read, with the database lock held: tombstoned when
// the scope's session or its lap is marked removed in the cloud; then, for a local request, its
// catalogue document (none for a cloud request).
std::expected<std::optional<telemetry::HistoricalMetadataEnvelope>, telemetry::LapReadFailure>
read_local_metadata_step(storage::Connection& connection, const telemetry::HistoryMetadataRequest& request,
                         const telemetry::ReadBudget& budget);

// The last step, with the database lock held: a cloud request's session or
// lap must still not be removed; a local request's document is read again
// and must carry the same two digests (content changed otherwise); then the
// budget.
std::expected<void, telemetry::LapReadFailure> finish_metadata_read_step(
    storage::Connection& connection, const telemetry::HistoryMetadataRequest& request,
    const telemetry::HistoricalMetadataEnvelope& first, const telemetry::ReadBudget& budget);

}  // namespace zv::history
