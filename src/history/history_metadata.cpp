/*
 * Carries a metadata request from JSON to a checked selection, reads the matching document from
 * the local database and writes the reply. Decoding settles only the JSON shape and types;
 * validation then turns the strings into ids and enum values, and the reads and the reply work
 * from that selection. The read is split into two steps that keep no state here: for a source
 * other than cloud, the caller holds the document of the first step and hands it to the last one,
 * which compares it with a fresh read.
 */
#include "history/history_metadata.hpp"

#include "history/budgeted_local_read.hpp"
#include "history/history_blocks.hpp"
#include "history/lap_read_queries.hpp"
#include "history/local_laps_page.hpp"
#include "core/hash.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "core/try.hpp"

#include <array>
#include <utility>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

// The order counts as well as the spelling, because a request in array form is matched to these
// keys by position. append_history_metadata_selection writes the same ten keys in the same order,
// so a change here needs one there to keep the echo in step.
constexpr std::array<std::string_view, 10> kHistoryMetadataRequestKeys = {
    "schemaVersion", "scope", "source", "snapshotId", "sessionId", "sim", "lapId", "inventoryOffset",
    "expectedInventorySha256", "expectedMetadataRevision"};

// Equals 9007199254740991: up to here a double holds each whole number exactly, without sharing it
// with a neighbour. The bound itself is accepted and 9007199254740992 is refused.
constexpr std::uint64_t kMaxMetadataInventoryOffset = (std::uint64_t{1} << 53) - 1;


// Keeps the first error and leaves out untouched on failure. The getter passed as value has
// already run when this is entered, so later fields are still read but their results are dropped:
// with both sim and lapId of the wrong type, the error reported is the one for sim.
template <class T>
void take_metadata_field(std::expected<T, core::JsonError> value, T& out, std::optional<core::JsonError>& error) {
    if (error) return;
    if (!value) {
        error = std::move(value.error());
        return;
    }
    out = std::move(*value);
}

// An absent value is written as null instead of leaving the key out, so the echoed selection has
// the same keys for every request. Required fields use this helper too, through the implicit
// conversion of a string to a filled optional.
void append_metadata_optional_text(std::string& out, bool& first, std::string_view key,
                                   const std::optional<std::string>& text) {
    core::append_json_key(out, first, key);
    if (text) {
        core::append_json_string(out, *text);
    } else {
        out += "null";
    }
}

void append_history_metadata_selection(std::string& out, const telemetry::HistoryMetadataRequest& selection) {
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "schemaVersion");
    out += std::to_string(selection.schema_version);
    core::append_json_key(out, first, "scope");
    append_owner_scope_json(out, selection.scope);
    append_metadata_optional_text(out, first, "source", std::string(telemetry::history_source_text(selection.source)));
    append_metadata_optional_text(out, first, "snapshotId", selection.snapshot_id.to_string());
    append_metadata_optional_text(out, first, "sessionId", selection.session_id.to_string());
    append_metadata_optional_text(out, first, "sim", std::string(core::simulator_kind_text(selection.sim)));
    append_metadata_optional_text(out, first, "lapId", optional_uuid_text(selection.lap_id));
    core::append_json_key(out, first, "inventoryOffset");
    out += std::to_string(selection.inventory_offset);
    append_metadata_optional_text(out, first, "expectedInventorySha256", selection.expected_inventory_sha256);
    append_metadata_optional_text(out, first, "expectedMetadataRevision", selection.expected_metadata_revision);
    out += '}';
}

}  // namespace

std::expected<HistoryMetadataInput, core::JsonError> decode_history_metadata_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "HistoryMetadataRequest", .fields = kHistoryMetadataRequestKeys}));
    HistoryMetadataInput input;
    std::optional<core::JsonError> error;
    take_metadata_field(record.get<std::uint8_t>("schemaVersion"), input.schema_version, error);
    // The scope is a nested object with its own decoder, so it cannot go through a plain getter.
    // The guard is needed because a missing scope assigns error directly, which would otherwise
    // replace an earlier schemaVersion error.
    if (!error) {
        auto scope = record.require("scope");
        if (!scope) {
            error = std::move(scope.error());
        } else {
            take_metadata_field(decode_scope_input(**scope), input.scope, error);
        }
    }
    take_metadata_field(record.get<std::string>("source"), input.source, error);
    take_metadata_field(record.get<std::string>("snapshotId"), input.snapshot_id, error);
    take_metadata_field(record.get<std::string>("sessionId"), input.session_id, error);
    take_metadata_field(record.get<std::string>("sim"), input.sim, error);
    take_metadata_field(record.get_nullable<std::string>("lapId"), input.lap_id, error);
    take_metadata_field(record.get<std::uint64_t>("inventoryOffset"), input.inventory_offset, error);
    take_metadata_field(record.get_nullable<std::string>("expectedInventorySha256"), input.expected_inventory_sha256,
                        error);
    take_metadata_field(record.get_nullable<std::string>("expectedMetadataRevision"),
                        input.expected_metadata_revision, error);
    if (error) return std::unexpected(std::move(*error));
    return input;
}

// Every refusal returns the same value, so a caller cannot tell which check failed. Ids are
// compared in parsed form, not as the text that was sent, and the request is returned only after
// the last check has passed.
std::expected<telemetry::HistoryMetadataRequest, LapCommandFailure> validate_history_metadata_request(
    const HistoryMetadataInput& input) {
    const auto refused = std::unexpected(LapCommandFailure::invalid_selection);
    telemetry::HistoryMetadataRequest request;
    // A missing owner is not refused at this point; it stays empty and is judged further down,
    // once the source is known.
    if (input.scope.owner_id) {
        auto owner = parse_selection_uuid(*input.scope.owner_id);
        if (!owner) return refused;
        request.scope.owner_id = *owner;
    }
    auto workspace = parse_selection_uuid(input.scope.workspace_id);
    if (!workspace) return refused;
    request.scope.workspace_id = *workspace;
    request.scope.environment = input.scope.environment;
    request.scope.account_epoch = input.scope.account_epoch;
    auto source = telemetry::read_wire_source(input.source);
    if (!source) return refused;
    request.source = *source;
    auto sim = telemetry::read_wire_simulator(input.sim);
    if (!sim) return refused;
    request.sim = *sim;
    auto session = parse_selection_uuid(input.session_id);
    if (!session) return refused;
    request.session_id = *session;
    if (input.lap_id) {
        auto lap = parse_selection_uuid(*input.lap_id);
        if (!lap) return refused;
        request.lap_id = *lap;
    }
    if (input.schema_version != 1) return refused;
    request.schema_version = 1;
    if (!core::is_valid_owner_scope(request.scope)) return refused;
    // An empty lap_id never equals a session id, so a request for a whole session passes; only a
    // named lap that repeats the session's id is refused.
    if (request.lap_id == request.session_id) return refused;
    if (input.inventory_offset > kMaxMetadataInventoryOffset) return refused;
    request.inventory_offset = input.inventory_offset;
    if (request.source == telemetry::HistorySource::cloud && !request.scope.owner_id) return refused;
    if (input.expected_inventory_sha256 && !core::is_lower_hex_sha256(*input.expected_inventory_sha256)) {
        return refused;
    }
    request.expected_inventory_sha256 = input.expected_inventory_sha256;
    if (input.expected_metadata_revision && !telemetry::is_metadata_revision_stamp(*input.expected_metadata_revision)) {
        return refused;
    }
    // A revision expectation is accepted only for a named lap from the cloud source. A local lap
    // with a revision is refused, and so is a cloud session without a lap, while a null revision
    // passes for both. The inventory digest above has no such tie to the source.
    if (input.expected_metadata_revision && (request.source != telemetry::HistorySource::cloud || !request.lap_id)) {
        return refused;
    }
    request.expected_metadata_revision = input.expected_metadata_revision;
    auto snapshot = parse_selection_uuid(input.snapshot_id);
    if (!snapshot) return refused;
    request.snapshot_id = *snapshot;
    return request;
}

std::string serialize_history_metadata_reply(const telemetry::HistoryMetadataRequest& selection,
                                             std::string_view reason,
                                             const telemetry::HistoricalMetadataEnvelope* metadata) {
    std::string out;
    out.reserve(128);
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "schemaVersion");
    out += '1';
    core::append_json_key(out, first, "selection");
    append_history_metadata_selection(out, selection);
    core::append_json_key(out, first, "reason");
    core::append_json_string(out, reason);
    core::append_json_key(out, first, "metadata");
    // Both conditions are needed: a document passed along with a failure reason is dropped, and
    // the reason "none" without a document gives null instead of dereferencing the pointer.
    if (metadata != nullptr && reason == "none") {
        telemetry::write_historical_metadata_envelope_json(out, *metadata);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::expected<telemetry::HistoricalMetadataEnvelope, LapReadFailure> read_local_lap_catalogue(
    storage::Connection& connection, const telemetry::HistoryMetadataRequest& request,
    const telemetry::ReadBudget& budget) {
    // Declared outside the block so that the page outlives the transaction. The initial failure is
    // only a placeholder, since both branches below overwrite it.
    std::expected<telemetry::LocalLapsPage, LapReadFailure> page = std::unexpected(LapReadFailure::source_unavailable);
    {
        // The guard is created before the transaction and is therefore destroyed after it, so it
        // covers the transaction's whole life, including an early return.
        auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
        auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection), budget));
        // The two readers differ only in whether a lap is named; both get the same session,
        // simulator, offset and budget and give the same page type, so the steps after them are
        // shared.
        if (request.lap_id) {
            const LocalLapsPageRequest page_request{request.scope, request.session_id, *request.lap_id};
            page = read_local_laps_page(connection, page_request, request.sim, request.inventory_offset, budget);
        } else {
            page = read_local_session_page(connection, request.scope, request.session_id, request.sim,
                                           request.inventory_offset, budget);
        }
        if (!page) return std::unexpected(page.error());
        // A failed commit fails the whole read, even though the page has already been filled.
        ZV_TRY(map_read_failure(transaction.commit(), budget));
    }
    // The document is built after the block has closed, so this work does not keep the transaction
    // open. It is returned only once it has been matched against the request.
    auto document = ZV_TRY(telemetry::local_history_metadata_document(*page, request.session_id, budget));
    ZV_TRY(telemetry::metadata_envelope_matches_request(document, request));
    return document;
}

std::expected<std::optional<telemetry::HistoricalMetadataEnvelope>, LapReadFailure> read_local_metadata_step(
    storage::Connection& connection, const telemetry::HistoryMetadataRequest& request,
    const telemetry::ReadBudget& budget) {
    // Runs before the source is looked at, so a removed session or lap is reported as tombstoned
    // for local and cloud requests alike, and no catalogue is read for it.
    auto removed =
        ZV_TRY(is_session_or_lap_tombstoned(connection, request.session_id, request.lap_id, request.scope, budget));
    if (removed) return std::unexpected(LapReadFailure::tombstoned);
    // The empty optional is a success, not a failure: it tells the caller that there is no local
    // document for a cloud request.
    if (request.source == telemetry::HistorySource::cloud) return std::optional<telemetry::HistoricalMetadataEnvelope>{};
    auto document = ZV_TRY(read_local_lap_catalogue(connection, request, budget));
    return std::optional<telemetry::HistoricalMetadataEnvelope>(std::move(document));
}

std::expected<void, LapReadFailure> finish_metadata_read_step(storage::Connection& connection,
                                                              const telemetry::HistoryMetadataRequest& request,
                                                              const telemetry::HistoricalMetadataEnvelope& first,
                                                              const telemetry::ReadBudget& budget) {
    // The parameter first is compared only in the other branch. For a cloud request the check from
    // the first step is repeated, which catches a removal recorded between the two steps.
    if (request.source == telemetry::HistorySource::cloud) {
        auto removed =
            ZV_TRY(is_session_or_lap_tombstoned(connection, request.session_id, request.lap_id, request.scope, budget));
        if (removed) return std::unexpected(LapReadFailure::tombstoned);
    } else {
        auto again = ZV_TRY(read_local_lap_catalogue(connection, request, budget));
        // One differing digest is enough: if the inventory digest is equal but the metadata digest
        // has changed, the result is content_changed.
        if (again.inventory_sha256 != first.inventory_sha256 || again.metadata_sha256 != first.metadata_sha256) {
            return std::unexpected(LapReadFailure::content_changed);
        }
    }
    // Checked last, so a read whose content still matches fails if its budget no longer holds by
    // the time the comparison is done.
    return telemetry::check_read_budget(budget);
}

}  // namespace zv::history
