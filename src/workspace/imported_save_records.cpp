/*
 * Turns the front end's JSON into the request structs of the imported lap save commands, and turns
 * stored saves, prepare facts and failures into reply JSON. Each request reader opens the value
 * against a fixed record shape, reads the fields into a default-built struct and collects trouble
 * in one local `failure`, tested before the struct is returned. Nested values go through the
 * readers here, so a scope is parsed the same way for every command. Ids leave this pass as plain
 * text; for the scope, `owner_scope_from_input` is the later step that parses them. No state is
 * held between calls.
 */
#include "core/try.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/record_fields.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace zv::workspace {

namespace {

using telemetry::HostFailureKind;

// Order matters as well as spelling: a record may also arrive as an array, whose values are
// matched to these names by position. Swapping two names would keep objects readable but change
// what such an array means. The same holds for the other field lists below.
constexpr std::array<std::string_view, 4> kPageScopeFields = {"ownerId", "environment", "workspaceId",
                                                               "accountEpoch"};
constexpr core::RecordShape kPageScopeShape{.name = "PageScopeInput", .fields = kPageScopeFields};

constexpr std::array<std::string_view, 2> kTrackContextFields = {"trackName", "trackConfig"};
constexpr core::RecordShape kTrackContextShape{.name = "HistoricalTrackContext", .fields = kTrackContextFields};

constexpr std::array<std::string_view, 4> kReadSaveFields = {"schemaVersion", "scope", "requestId", "operationId"};
constexpr core::RecordShape kReadSaveShape{.name = "ReadSaveRequest", .fields = kReadSaveFields};

constexpr std::array<std::string_view, 3> kListSaveFields = {"schemaVersion", "scope", "requestId"};
constexpr core::RecordShape kListSaveShape{.name = "ListSaveRequest", .fields = kListSaveFields};

constexpr std::array<std::string_view, 5> kCancelSaveFields = {"schemaVersion", "scope", "requestId",
                                                                "operationId", "mode"};
constexpr core::RecordShape kCancelSaveShape{.name = "CancelSaveRequest", .fields = kCancelSaveFields};

// In the array form the track context is the seventh value, itself a nested record, and the raw
// document is the ninth.
constexpr std::array<std::string_view, 9> kPrepareSaveFields = {
    "schemaVersion", "scope",    "requestId",           "operationId", "anchorSessionId",
    "filename",      "expectedTrackContext", "expectedCar", "rawJson"};
constexpr core::RecordShape kPrepareSaveShape{.name = "PrepareSaveRequest", .fields = kPrepareSaveFields};

constexpr std::array<std::string_view, 5> kExecuteSaveFields = {"schemaVersion", "scope", "requestId",
                                                                 "operationId", "nonce"};
constexpr core::RecordShape kExecuteSaveShape{.name = "ExecuteSaveRequest", .fields = kExecuteSaveFields};

// `read_cancel_save_mode` picks the mode by index, so entry 0 must stay the cancel name and entry
// 1 the discard name. The unknown-variant error receives the same list, so a name added here also
// needs a branch in that reader.
constexpr std::array<std::string_view, 2> kCancelModeNames = {"cancel", "discardPrepared"};

}  // namespace

// Keeps both ids as the texts that were sent: a malformed UUID passes here and is refused by
// `owner_scope_from_input`.
std::expected<PageScopeInput, core::JsonError> read_page_scope_input(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kPageScopeShape));
    PageScopeInput input;
    std::optional<core::JsonError> failure;
    read_nullable_text_into(record, "ownerId", input.owner_id, failure);
    read_field_into(record, "environment", input.environment, failure);
    read_field_into(record, "workspaceId", input.workspace_id, failure);
    read_field_into(record, "accountEpoch", input.account_epoch, failure);
    // The reads above have no early return between them, so this one test answers for all four and
    // must follow the last. Without it a partly filled `input` would be returned as a success.
    if (failure) return std::unexpected(std::move(*failure));
    return input;
}

// Parses each id on its own, then lets `is_valid_owner_scope` judge the scope as a whole. Every
// refusal gives the same invalid_data, so the caller cannot tell which text was at fault.
std::expected<core::OwnerScope, HostFailureKind> owner_scope_from_input(const PageScopeInput& input) {
    const auto workspace = core::parse_rfc4122_uuid(input.workspace_id);
    if (!workspace) return std::unexpected(HostFailureKind::invalid_data);
    core::OwnerScope scope{.environment = input.environment, .workspace_id = *workspace,
                           .account_epoch = input.account_epoch, .owner_id = std::nullopt};
    if (input.owner_id) {
        // The parse result goes straight into the optional, so a malformed id leaves it empty,
        // just as an absent owner would. The test that follows tells the two apart; without it a
        // bad owner id would turn into a scope with no owner.
        scope.owner_id = core::parse_rfc4122_uuid(*input.owner_id);
        if (!scope.owner_id) return std::unexpected(HostFailureKind::invalid_data);
    }
    if (!core::is_valid_owner_scope(scope)) return std::unexpected(HostFailureKind::invalid_data);
    return scope;
}

std::expected<HistoricalTrackContext, core::JsonError> read_track_context(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kTrackContextShape));
    HistoricalTrackContext track;
    std::optional<core::JsonError> failure;
    read_field_into(record, "trackName", track.track_name, failure);
    read_nullable_text_into(record, "trackConfig", track.track_config, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return track;
}

// Shared by the operations list and the prepare reply, so a change to these keys changes both
// contracts.
void serialize_track_context_entry(core::Json& parent, std::string_view key, const HistoricalTrackContext& track) {
    core::Json entry = core::Json::object();
    entry["trackName"] = track.track_name;
    entry["trackConfig"] = core::optional_json(track.track_config);
    parent[std::string(key)] = std::move(entry);
}

std::expected<ReadSaveRequest, core::JsonError> read_read_save_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kReadSaveShape));
    ReadSaveRequest request;
    std::optional<core::JsonError> failure;
    // The version is stored as read and compared with nothing here; the other request readers
    // treat it the same way.
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    // The scope reader is passed as a function and its error lands in the same `failure` as the
    // flat fields, so a bad nested scope fails the whole request.
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

std::expected<ListSaveRequest, core::JsonError> read_list_save_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kListSaveShape));
    ListSaveRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

// `read_unit_variant` first reduces the accepted spellings to one name, which is then compared
// exactly. "discardPrepared" misses entry 0, matches entry 1 and gives discard_prepared; "Cancel"
// matches neither and gives the error that carries the known names.
std::expected<CancelSaveMode, core::JsonError> read_cancel_save_mode(const core::Json& value) {
    auto name = ZV_TRY(core::read_unit_variant(value, "CancelSaveMode"));
    if (name == kCancelModeNames[0]) return CancelSaveMode::cancel;
    if (name == kCancelModeNames[1]) return CancelSaveMode::discard_prepared;
    return std::unexpected(core::unknown_variant(name, kCancelModeNames));
}

std::expected<CancelSaveRequest, core::JsonError> read_cancel_save_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCancelSaveShape));
    CancelSaveRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    // `request.mode` starts out as cancel, so the failure test below is what keeps an unreadable
    // mode from passing as a cancel.
    read_nested_into(record, "mode", read_cancel_save_mode, request.mode, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

// The imported document travels as one text inside the request and is not parsed here;
// `prepare_imported_save_step` later views its bytes. The operation and anchor ids stay texts too,
// and that step takes them as parsed UUIDs beside the request.
std::expected<PrepareSaveRequest, core::JsonError> read_prepare_save_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kPrepareSaveShape));
    PrepareSaveRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    read_field_into(record, "anchorSessionId", request.anchor_session_id, failure);
    read_field_into(record, "filename", request.filename, failure);
    read_nested_into(record, "expectedTrackContext", read_track_context, request.expected_track_context, failure);
    read_nullable_text_into(record, "expectedCar", request.expected_car, failure);
    read_field_into(record, "rawJson", request.raw_json, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

std::expected<ExecuteSaveRequest, core::JsonError> read_execute_save_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kExecuteSaveShape));
    ExecuteSaveRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    read_field_into(record, "nonce", request.nonce, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

core::Json save_metadata_json(const telemetry::SaveMetadata& metadata) {
    core::Json json = core::Json::object();
    json["name"] = metadata.name;
    json["track"] = metadata.track;
    json["car"] = metadata.car;
    json["garage61LapId"] = metadata.garage61_lap_id;
    // JSON has no number for NaN or infinity. A time of 83.25 is written as it is, an infinite one
    // as null.
    json["lapTimeSeconds"] =
        std::isfinite(metadata.lap_time_seconds) ? core::Json(metadata.lap_time_seconds) : core::Json(nullptr);
    json["series"] = core::optional_json(metadata.series);
    return json;
}

// `uncertain` alone chooses the outcome and `kind` only the error text. The caller must therefore
// settle whether the save could have been applied, since the same failure kind can go out with
// either outcome.
core::Json imported_save_failure_reply(bool uncertain, HostFailureKind kind) {
    core::Json json = core::Json::object();
    json["error"] = std::string(telemetry::host_failure_text(kind));
    json["outcome"] = uncertain ? "uncertain" : "notApplied";
    return json;
}

// Takes the later of the two separators, whichever kind it is: in "laps\day/a.csv" that is index
// 8, so the text from index 9, "a.csv", is returned. A name with no separator is returned whole,
// and "laps/" leaves nothing and gets the fallback.
std::string listed_file_name(std::string_view filename) {
    const auto slash = filename.find_last_of("/\\");
    const auto last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    return last.empty() ? std::string("import.csv") : std::string(last);
}

// Entries keep the order of `operations`, and no operations give an empty array rather than null.
core::Json imported_save_operations_json(const std::vector<ImportedSaveOperationSummary>& operations) {
    core::Json list = core::Json::array();
    for (const auto& operation : operations) {
        core::Json entry = core::Json::object();
        entry["operationId"] = operation.operation_id.to_string();
        // Whatever is not prepared is shown as uncertain, a save stored as dispatched included.
        entry["state"] = operation.prepared ? "prepared" : "uncertain";
        entry["anchorSessionId"] = operation.anchor_session_id.to_string();
        entry["filename"] = listed_file_name(operation.filename);
        serialize_track_context_entry(entry, "expectedTrackContext", operation.expected_track_context);
        entry["expectedCar"] = core::optional_json(operation.expected_car);
        entry["decodedSha256"] = operation.decoded_sha256;
        entry["compressedSha256"] = operation.compressed_sha256;
        entry["sampleCount"] = operation.sample_count;
        // A prepared entry shows null even if its summary holds a time, so the state and the
        // dispatch time cannot contradict each other in the reply.
        entry["firstDispatchMs"] = operation.prepared ? core::Json(nullptr) : core::optional_json(operation.first_dispatch_ms);
        list.push_back(std::move(entry));
    }
    core::Json reply = core::Json::object();
    reply["schemaVersion"] = 1;
    reply["contract"] = "divuved-imported-lap-save-operations-v1";
    reply["operations"] = std::move(list);
    return reply;
}

// Builds the facts as an object of their own and nests them under "importFacts". Hashes, counts
// and sizes are echoed as handed in; none is worked out again from the document, so `facts` must
// already describe the save that was stored.
core::Json prepare_reply_json(const core::Uuid& operation_id, const core::Uuid& nonce,
                              const telemetry::SaveMetadata& metadata, const PreparedImportFacts& facts) {
    core::Json import_facts = core::Json::object();
    import_facts["filename"] = facts.filename;
    import_facts["decodedSha256"] = facts.decoded_sha256;
    import_facts["compressedSha256"] = facts.compressed_sha256;
    import_facts["sampleCount"] = facts.sample_count;
    import_facts["decodedBytes"] = facts.decoded_bytes;
    import_facts["compressedBytes"] = facts.compressed_bytes;
    serialize_track_context_entry(import_facts, "expectedTrackContext", facts.expected_track_context);
    import_facts["expectedCar"] = core::optional_json(facts.expected_car);

    core::Json reply = core::Json::object();
    reply["schemaVersion"] = 1;
    reply["contract"] = "divuved-imported-lap-prepare-v1";
    reply["operationId"] = operation_id.to_string();
    reply["nonce"] = nonce.to_string();
    reply["metadata"] = save_metadata_json(metadata);
    reply["importFacts"] = std::move(import_facts);
    return reply;
}

}  // namespace zv::workspace
