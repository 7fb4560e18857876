/*
 * Carries a share between the front end, the backend and the typed records, in JSON both ways. The
 * readers check the form and fill a record member by member, reporting into one `failure`, so a
 * partly filled record is not returned. Whether a well-formed operation may be sent is a separate
 * question, answered by is_valid_share_action, which also measures the finished body text. The
 * name tables tie reading and writing together, since both use an enumeration's code as the place
 * in its table.
 */
#include "workspace/share_records.hpp"

#include "core/try.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace zv::workspace {

namespace {

// Each text stands at the place of its enumeration code, for reading and writing alike: "suggest"
// is at place 1 and ShareKind::suggest is 1. Reordering a table or its enumeration alone would
// swap meanings without a compile error.
constexpr std::array<std::string_view, 2> kKindNames = {"share", "suggest"};
constexpr std::array<std::string_view, 3> kVisibilityNames = {"team", "drivers", "coaches_only"};
constexpr std::array<std::string_view, 3> kModeNames = {"apply", "receipt", "retire"};
constexpr std::array<std::string_view, 2> kStatusNames = {"approved", "pending"};

// The order counts as well as the names, because a record may also come as an array of its values:
// the third value is then read as `visibility`.
constexpr std::array<std::string_view, 5> kShareOperationFields = {"kind", "teamIds", "visibility", "isReference",
                                                              "notes"};
constexpr core::RecordShape kShareOperationShape{.name = "ShareOperation", .fields = kShareOperationFields};

constexpr std::array<std::string_view, 9> kShareRequestFields = {
    "schemaVersion", "scope", "requestId", "mode", "operationId", "sessionId", "sim", "expectedTrackContext",
    "operation"};
constexpr core::RecordShape kShareRequestShape{.name = "HistoricalShareRequest", .fields = kShareRequestFields};

constexpr std::array<std::string_view, 9> kShareReplyFields = {
    "schemaVersion", "contract", "ownerId", "operationId", "sessionId", "sim", "operation", "status",
    "sourceCurrent"};
constexpr core::RecordShape kShareReplyShape{.name = "HistoricalShareReply", .fields = kShareReplyFields};

// The enumeration whose text the value is; its code is the text's place.
template <class Enum, std::size_t N>
std::expected<Enum, core::JsonError> read_named(const core::Json& value, const std::array<std::string_view, N>& names) {
    auto text = ZV_TRY(core::read_string(value));
    const auto* found = std::find(names.begin(), names.end(), text);
    // The match is on the exact bytes, so "Share" or an empty text is refused, and the error is
    // given the names that would have been taken.
    if (found == names.end()) return std::unexpected(core::unknown_variant(text, names));
    return static_cast<Enum>(found - names.begin());
}

std::expected<ShareKind, core::JsonError> read_kind(const core::Json& v) {
    return read_named<ShareKind>(v, kKindNames);
}
std::expected<ShareVisibility, core::JsonError> read_visibility(const core::Json& v) {
    return read_named<ShareVisibility>(v, kVisibilityNames);
}
std::expected<ShareMode, core::JsonError> read_mode(const core::Json& v) {
    return read_named<ShareMode>(v, kModeNames);
}
std::expected<ShareStatus, core::JsonError> read_status(const core::Json& v) {
    return read_named<ShareStatus>(v, kStatusNames);
}

std::expected<std::vector<std::string>, core::JsonError> read_team_ids(const core::Json& value) {
    if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
    std::vector<std::string> ids;
    // The reservation is capped at 33 places, so a huge array does not claim memory by its count
    // alone. It is no limit on the list: 40 ids are all read here and then refused by
    // is_valid_share_operation.
    ids.reserve(std::min<std::size_t>(value.size(), kMaxShareTeams + 1));
    for (const core::Json& id : value) {
        auto text = ZV_TRY(core::read_string(id));
        ids.emplace_back(text);
    }
    return ids;
}

core::Json operation_json(const ShareOperation& operation) {
    core::Json teams = core::Json::array();
    for (const std::string& id : operation.team_ids) teams.push_back(id);
    core::Json out = core::Json::object();
    out["kind"] = share_kind_text(operation.kind);
    out["teamIds"] = std::move(teams);
    out["visibility"] = share_visibility_text(operation.visibility);
    out["isReference"] = operation.is_reference;
    // The key is written even without notes, because read_share_operation refuses a record that
    // lacks it.
    out["notes"] = core::optional_json(operation.notes);
    return out;
}

}  // namespace

// The code is the index; at() throws for a value cast from outside the enumeration instead of
// reading past the table.
std::string_view share_kind_text(ShareKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }
std::string_view share_visibility_text(ShareVisibility visibility) {
    return kVisibilityNames.at(static_cast<std::size_t>(visibility));
}
std::string_view share_mode_text(ShareMode mode) { return kModeNames.at(static_cast<std::size_t>(mode)); }
std::string_view share_status_text(ShareStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

bool is_valid_share_operation(const ShareOperation& operation) {
    const auto& teams = operation.team_ids;
    // The count is tested first, which keeps the pairwise search below to at most 496 comparisons
    // for 32 ids.
    if (teams.empty() || teams.size() > kMaxShareTeams) return false;
    for (std::size_t i = 0; i < teams.size(); ++i) {
        if (!is_bounded_text(teams[i], true, kMaxShareTextBytes)) return false;
        // Looks only among the ids before this one; reaching place i means none is equal. For "a",
        // "b", "a" the third search stops at place 0 instead of 2, so the list is refused.
        if (std::find(teams.begin(), teams.begin() + static_cast<std::ptrdiff_t>(i), teams[i]) !=
            teams.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    // Notes may be absent or empty, while a team id must have at least one byte; that is the
    // difference the flag makes.
    if (operation.notes && !is_bounded_text(*operation.notes, false, kMaxShareNotesBytes)) return false;
    if (operation.kind == ShareKind::suggest) {
        return teams.size() == 1 && !operation.is_reference && operation.visibility != ShareVisibility::coaches_only;
    }
    return true;
}

// Reads the form only. An empty `teamIds` array succeeds here and fails later in
// is_valid_share_operation, so a caller needs both steps before it sends anything.
std::expected<ShareOperation, core::JsonError> read_share_operation(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kShareOperationShape));
    ShareOperation operation;
    std::optional<core::JsonError> failure;
    read_nested_into(record, "kind", read_kind, operation.kind, failure);
    read_nested_into(record, "teamIds", read_team_ids, operation.team_ids, failure);
    read_nested_into(record, "visibility", read_visibility, operation.visibility, failure);
    read_field_into(record, "isReference", operation.is_reference, failure);
    read_nullable_text_into(record, "notes", operation.notes, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return operation;
}

std::expected<HistoricalShareRequest, core::JsonError> read_historical_share_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kShareRequestShape));
    HistoricalShareRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_nested_into(record, "mode", read_mode, request.mode, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    read_field_into(record, "sessionId", request.session_id, failure);
    read_nested_into(record, "sim", telemetry::read_wire_simulator_field, request.sim, failure);
    read_nested_into(record, "expectedTrackContext", read_track_context, request.expected_track_context, failure);
    read_nested_into(record, "operation", read_share_operation, request.operation, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

std::string write_share_action_request(const ShareActionRequest& request) {
    return core::write_json(share_action_request_json(request));
}

// Builds what the backend receives. The scope, the request id and the mode of the front end's
// request have no place in ShareActionRequest and so do not appear in the body.
core::Json share_action_request_json(const ShareActionRequest& request) {
    core::Json body = core::Json::object();
    body["schemaVersion"] = request.schema_version;
    body["operationId"] = request.operation_id.to_string();
    body["sessionId"] = request.session_id.to_string();
    body["sim"] = core::simulator_kind_text(request.sim);
    serialize_track_context_entry(body, "expectedTrackContext", request.expected_track_context);
    body["operation"] = operation_json(request.operation);
    return body;
}

bool is_valid_share_action(const ShareActionRequest& request) {
    if (request.schema_version != 1) return false;
    const HistoricalTrackContext& track = request.expected_track_context;
    if (!is_bounded_text(track.track_name, true, kMaxShareTextBytes)) return false;
    if (track.track_config && !is_bounded_text(*track.track_config, false, kMaxShareTextBytes)) return false;
    if (!is_valid_share_operation(request.operation)) return false;
    // Needed beside the limits on the single texts, which allow more than this together: 32 team
    // ids of 512 bytes are already 16,384 bytes. JSON escapes and key names count too, as the
    // finished text is measured.
    return write_share_action_request(request).size() <= kMaxShareActionBytes;
}

// Checks the form of the reply and nothing more; whether its ids and operation match the request
// that was sent is not compared here.
std::expected<HistoricalShareReply, core::JsonError> read_historical_share_reply(std::string_view body) {
    auto json = ZV_TRY(core::parse_strict(body));
    auto record = ZV_TRY(core::Record::read(json, kShareReplyShape));
    HistoricalShareReply reply;
    std::optional<core::JsonError> failure;
    read_action_reply_ids(record, reply, failure);
    read_nested_into(record, "operation", read_share_operation, reply.operation, failure);
    read_nested_into(record, "status", read_status, reply.status, failure);
    read_field_into(record, "sourceCurrent", reply.source_current, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return reply;
}

std::string write_historical_share_reply(const HistoricalShareReply& reply) {
    return core::write_json(historical_share_reply_json(reply));
}

core::Json historical_share_reply_json(const HistoricalShareReply& reply) {
    core::Json out = core::Json::object();
    write_action_reply_ids(out, reply);
    out["operation"] = operation_json(reply.operation);
    out["status"] = share_status_text(reply.status);
    out["sourceCurrent"] = reply.source_current;
    return out;
}

}  // namespace zv::workspace
