/*
 * Takes the JSON of a lap read in two stages. The decoders read named fields from a strict record
 * into plain structs and report a JSON error. The validator then turns the texts into typed ids,
 * scope, source and simulator, and answers a refusal with one and the same failure, so a caller
 * cannot tell which check stopped it. The lap selector has its own decoder and a yes-or-no check
 * built on the same UUID and revision helpers. Nothing is kept between calls.
 */
#include "history/lap_request.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/wire_uuid.hpp"

#include <array>
#include <utility>

namespace zv::history {

namespace {

constexpr std::array<std::string_view, 9> kLapReadRequestKeys = {
    "schemaVersion", "scope", "source", "snapshotId", "sessionId", "lapId", "sim", "expectedMetadataRevision",
    "expectedCompressedSha256"};
// The order here is also the order of the values in the array form, so moving a name changes what
// an array means.
constexpr std::array<std::string_view, 4> kScopeInputKeys = {"ownerId", "environment", "workspaceId", "accountEpoch"};
constexpr std::array<std::string_view, 7> kLapSelectorKeys = {
    "source", "sessionId", "lapId", "sim", "metadataRevision", "compressedSha256", "decodedSha256"};

// Copies a decoded field into `out`, or keeps the first error.
template <class T>
bool take_lap_field(std::expected<T, core::JsonError> value, T& out, std::optional<core::JsonError>& error) {
    // Once an error is held, later fields are ignored and their targets keep their defaults. The
    // caller's lookup has still run, because arguments are evaluated before this call; only its
    // result is dropped.
    if (error) return false;
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

}  // namespace

// Fields are read one after another into a partly filled struct, which is returned only if no
// error was kept. With a bad "environment" and a bad "accountEpoch", the caller hears about
// "environment".
std::expected<ScopeInput, core::JsonError> decode_scope_input(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "ScopeInput", .fields = kScopeInputKeys}));
    ScopeInput scope;
    std::optional<core::JsonError> error;
    take_lap_field(record.get_optional<std::string>("ownerId"), scope.owner_id, error);
    take_lap_field(record.get<std::string>("environment"), scope.environment, error);
    take_lap_field(record.get<std::string>("workspaceId"), scope.workspace_id, error);
    take_lap_field(record.get<std::uint64_t>("accountEpoch"), scope.account_epoch, error);
    if (error) return std::unexpected(std::move(*error));
    return scope;
}

// Unlike the scope nested in it, the request itself must be an object. Only the JSON types are
// settled here, so a schema version of 7 decodes and is refused later by
// validate_lap_read_request.
std::expected<LapReadRequest, core::JsonError> decode_lap_read_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "LapReadRequest", .fields = kLapReadRequestKeys, .allow_array = false}));
    LapReadRequest request;
    std::optional<core::JsonError> error;
    take_lap_field(record.get<std::uint8_t>("schemaVersion"), request.schema_version, error);
    // The error below is assigned directly, not through take_lap_field, so this guard is what
    // stops a missing "scope" from replacing an earlier "schemaVersion" error.
    if (!error) {
        auto scope = record.require("scope");
        if (!scope) {
            error = std::move(scope.error());
        } else {
            take_lap_field(decode_scope_input(**scope), request.scope, error);
        }
    }
    take_lap_field(record.get<std::string>("source"), request.source, error);
    take_lap_field(record.get<std::string>("snapshotId"), request.snapshot_id, error);
    take_lap_field(record.get<std::string>("sessionId"), request.session_id, error);
    take_lap_field(record.get<std::string>("lapId"), request.lap_id, error);
    take_lap_field(record.get<std::string>("sim"), request.sim, error);
    take_lap_field(record.get_optional<std::string>("expectedMetadataRevision"), request.expected_metadata_revision,
                   error);
    take_lap_field(record.get_optional<std::string>("expectedCompressedSha256"), request.expected_compressed_sha256,
                   error);
    if (error) return std::unexpected(std::move(*error));
    return request;
}

std::string_view lap_source_text(LapSource source) {
    return source == LapSource::cloud ? "cloud" : "local";
}

std::string_view lap_command_failure_text(LapCommandFailure failure) {
    switch (failure) {
        case LapCommandFailure::permission_denied: return "permissionDenied";
        case LapCommandFailure::busy: return "busy";
        case LapCommandFailure::invalid_selection: return "invalidSelection";
        case LapCommandFailure::workspace_unavailable: return "workspaceUnavailable";
    }
    // Reached only by a value outside the four enumerators. With no default in the switch,
    // compilers that check enum switches can point out a newly added enumerator.
    return "invalidSelection";
}

std::string lap_command_failure_value(LapCommandFailure failure) {
    std::string out;
    core::append_json_string(out, lap_command_failure_text(failure));
    return out;
}

std::expected<core::Uuid, LapCommandFailure> parse_selection_uuid(std::string_view text) {
    auto id = telemetry::parse_wire_uuid(text);
    // The parser's own failure is replaced, so callers see the same answer for a malformed text as
    // for any other bad selection.
    if (!id) return std::unexpected(LapCommandFailure::invalid_selection);
    return *id;
}

bool is_valid_revision_text(const std::optional<std::string>& text) {
    return !text || telemetry::is_printable_label(*text);
}

std::optional<std::string> optional_uuid_text(const std::optional<core::Uuid>& id) {
    if (!id) return std::nullopt;
    return id->to_string();
}

// Works from a decoded request and fills the selection as it goes, but hands it out only at the
// end, so a refusal leaves no half-built result with the caller. The selection's schema version is
// not copied: its default of 1 is the one value the first check lets through.
std::expected<ValidatedLapRequest, LapCommandFailure> validate_lap_read_request(const LapReadRequest& request) {
    const auto refused = std::unexpected(LapCommandFailure::invalid_selection);
    if (request.schema_version != 1) return refused;
    if (!is_valid_revision_text(request.expected_metadata_revision)) return refused;
    if (request.expected_compressed_sha256 && !core::is_lower_hex_sha256(*request.expected_compressed_sha256)) {
        return refused;
    }
    ValidatedLapRequest validated;
    LapSelection& selection = validated.selection;
    // An absent owner stays absent in the scope and is left to the scope check below; a present
    // one must parse.
    if (request.scope.owner_id) {
        auto owner = parse_selection_uuid(*request.scope.owner_id);
        if (!owner) return refused;
        selection.scope.owner_id = *owner;
    }
    auto workspace = parse_selection_uuid(request.scope.workspace_id);
    if (!workspace) return refused;
    selection.scope.workspace_id = *workspace;
    selection.scope.environment = request.scope.environment;
    selection.scope.account_epoch = request.scope.account_epoch;
    // Runs once owner, workspace, environment and epoch are all in place, because the rule judges
    // the scope as a whole.
    if (!core::is_valid_owner_scope(selection.scope)) return refused;
    if (request.source == "local") {
        selection.source = LapSource::local;
    } else if (request.source == "cloud") {
        selection.source = LapSource::cloud;
    } else {
        return refused;
    }
    auto sim = core::parse_simulator_kind(request.sim);
    if (!sim) return refused;
    selection.sim = *sim;
    auto session = parse_selection_uuid(request.session_id);
    if (!session) return refused;
    auto lap = parse_selection_uuid(request.lap_id);
    // A lap and its session may not share an id. The comparison is on parsed values, and the first
    // half of the test keeps a failed parse from being dereferenced.
    if (!lap || *lap == *session) return refused;
    auto snapshot = parse_selection_uuid(request.snapshot_id);
    if (!snapshot) return refused;
    selection.session_id = *session;
    selection.lap_id = *lap;
    selection.snapshot_id = *snapshot;
    selection.expected_metadata_revision = request.expected_metadata_revision;
    // Kept outside the selection, so two requests that differ only in this hash still have equal
    // selections.
    validated.expected_compressed_sha256 = request.expected_compressed_sha256;
    return validated;
}

std::expected<LapContextSelector, core::JsonError> decode_lap_context_selector(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "LapContextSelector", .fields = kLapSelectorKeys}));
    LapContextSelector selector;
    std::optional<core::JsonError> error;
    take_lap_field(record.get<std::string>("source"), selector.source, error);
    take_lap_field(record.get<std::string>("sessionId"), selector.session_id, error);
    take_lap_field(record.get<std::string>("lapId"), selector.lap_id, error);
    take_lap_field(record.get<std::string>("sim"), selector.sim, error);
    take_lap_field(record.get_optional<std::string>("metadataRevision"), selector.metadata_revision, error);
    take_lap_field(record.get<std::string>("compressedSha256"), selector.compressed_sha256, error);
    take_lap_field(record.get<std::string>("decodedSha256"), selector.decoded_sha256, error);
    if (error) return std::unexpected(std::move(*error));
    return selector;
}

bool is_valid_lap_context_selector(const LapContextSelector& selector) {
    if (selector.source != "local" && selector.source != "cloud") return false;
    if (!core::parse_simulator_kind(selector.sim)) return false;
    if (!parse_selection_uuid(selector.session_id) || !parse_selection_uuid(selector.lap_id)) return false;
    // Comparing the texts is enough here: both have just passed parse_selection_uuid, which
    // accepts one spelling per UUID.
    if (selector.session_id == selector.lap_id) return false;
    if (!core::is_lower_hex_sha256(selector.compressed_sha256)) return false;
    if (!core::is_lower_hex_sha256(selector.decoded_sha256)) return false;
    return is_valid_revision_text(selector.metadata_revision);
}

// Goes the opposite way to the validator's scope step: ids become text again, and a missing owner
// stays missing instead of turning into an empty string.
ScopeInput scope_input_of(const core::OwnerScope& scope) {
    return ScopeInput{.owner_id = optional_uuid_text(scope.owner_id),
                      .environment = scope.environment,
                      .workspace_id = scope.workspace_id.to_string(),
                      .account_epoch = scope.account_epoch};
}

}  // namespace zv::history
