/*
 * Reads the backend's reply to a setup history request, checks it against the request and account
 * that asked, and writes it out again as JSON. Reading yields typed outer members but keeps the
 * payload as raw JSON, so a reply that was read is not yet a reply that was checked. The check
 * compares the identity members first, then scans the payload for keys and values it must not
 * hold, and then tests its shape for the operation. Shape and record checks call each other,
 * because a stored record carries the result of an earlier operation. Failure bodies have a
 * separate reader and writer.
 */
#include "workspace/setup_reply.hpp"

#include "core/clock.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/record_fields.hpp"
#include "workspace/setup_request_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace zv::workspace {

namespace {

using core::Json;
using core::JsonError;
namespace op = setup_operation;

constexpr std::array<std::string_view, 8> kSetupReplyFields = {"schemaVersion", "contract",  "ownerId",   "sessionId",
                                                          "sim",           "trackContext", "operation", "data"};
constexpr core::RecordShape kSetupReplyShape{.name = "HistoricalSetupReply", .fields = kSetupReplyFields};
constexpr std::array<std::string_view, 2> kSetupDataFields = {"revision", "value"};
constexpr core::RecordShape kSetupDataShape{.name = "SetupData", .fields = kSetupDataFields};
constexpr std::array<std::string_view, 2> kSetupRevisionFields = {"revision", "overflow"};
constexpr core::RecordShape kSetupRevisionShape{.name = "HistoricalAiSetupRevision", .fields = kSetupRevisionFields};
constexpr std::array<std::string_view, 2> kSetupFailureFields = {"code", "outcome"};
constexpr core::RecordShape kSetupFailureShape{.name = "SetupFailure", .fields = kSetupFailureFields};

// A stored operation record must have exactly these seven keys; the check compares the size as
// well as the names.
constexpr std::array<std::string_view, 7> kSetupRecordKeys = {"state",   "operationId", "operationKind", "request",
                                                         "result",  "committedAt", "sourceCurrent"};

// Keys that name storage, tokens or raw setup values, compared after ASCII
// capitals are folded.
constexpr std::array<std::string_view, 14> kSetupForbiddenKeys = {
    "url",           "params",           "leasetoken",       "objectpath",           "storagepath",
    "storage_path",  "access_token",     "refresh_token",    "sourcefilename",       "source_filename",
    "canonicalvalues", "canonical_values", "rawsnapshotobjectkey", "raw_snapshot_object_key"};
// Compared as spelled, without folding. A member under one of these keys must hold the owner's id
// as a string.
constexpr std::array<std::string_view, 4> kSetupIdentityKeys = {"userId", "user_id", "ownerId", "actorUserId"};

// Inclusive: a page of 50 items passes and one of 51 is refused.
constexpr std::size_t kMaxSetupPageItems = 50;

// Reads the two members without judging whether they agree; `revision_holds` does that later.
std::expected<SetupRevision, JsonError> read_revision(const Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSetupRevisionShape));
    SetupRevision revision;
    std::optional<JsonError> failure;
    read_nullable_text_into(record, "revision", revision.revision, failure);
    read_field_into(record, "overflow", revision.overflow, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return revision;
}

// Exactly one of two states holds: an overflow without a revision text, or a canonical revision
// text without overflow. Both together, or neither, is refused.
bool revision_holds(const SetupRevision& revision) {
    if (revision.overflow) return !revision.revision;
    return revision.revision && is_canonical_revision(*revision.revision);
}

// Folds the letters A to Z and leaves other bytes alone, so the result does not depend on the
// locale: "LeaseToken" becomes "leasetoken".
std::string fold_ascii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// The type is tested first because `get_ref` throws on a value that is not a string.
bool is_id_text(const Json& value) {
    return value.is_string() && core::parse_rfc4122_uuid(value.get_ref<const std::string&>()).has_value();
}

// Exactly 64 hexadecimal digits in lower case; the same digest in capitals is refused.
bool is_digest_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The integer test is needed because JSON numbers compare by value, so 1.0 would also equal 1.
bool is_integer_one(const Json& value) { return value.is_number_integer() && value == 1; }

bool is_one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
    return value.is_string() && std::ranges::find(allowed, value.get_ref<const std::string&>()) != allowed.end();
}

// An object with exactly `keys`.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> keys) {
    // Equal size plus the presence of each key leaves no room for an extra one, as long as `keys`
    // lists no key twice.
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::ranges::all_of(keys, [&value](std::string_view key) { return value.contains(key); });
}

// `at` throws on a missing key, so callers run `has_exactly` first in the same `&&` chain.
bool all_arrays(const Json& value, std::initializer_list<std::string_view> keys) {
    return std::ranges::all_of(keys, [&value](std::string_view key) { return value.at(key).is_array(); });
}

bool is_page(const Json& value) {
    return has_exactly(value, {"items", "hasMore"}) && value.at("items").is_array() &&
           value.at("items").size() <= kMaxSetupPageItems && value.at("hasMore").is_boolean();
}

bool same_track(const telemetry::HistoricalTrackContext& a, const telemetry::HistoricalTrackContext& b) {
    return a == b;
}

// Compares session, simulator and track context. The operation is left out because a receipt or
// abandon differs from the stored request it refers to.
bool same_wire_target(const SetupWireRequest& a, const SetupWireRequest& b) {
    return a.session_id == b.session_id && a.sim == b.sim && same_track(a.expected_track_context, b.expected_track_context);
}

// Rebuilds objects with their keys in byte order at each depth, while arrays keep their element
// order. For example, {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
Json sorted_copy(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) out.push_back(sorted_copy(element));
        return out;
    }
    if (!value.is_object()) return value;
    // Pointers into `value` avoid copying each member before its sorted copy is made; they stay
    // valid because `value` is not changed here.
    std::vector<std::pair<std::string, const Json*>> members;
    for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
    std::ranges::sort(members, {}, &std::pair<std::string, const Json*>::first);
    Json out = Json::object();
    for (const auto& [key, member] : members) out[key] = sorted_copy(*member);
    return out;
}

}  // namespace

// Reads structure and types only; `check_setup_reply` must still decide whether the reply belongs
// to the request.
std::expected<HistoricalSetupReply, JsonError> read_historical_setup_reply(std::string_view text) {
    auto parsed = ZV_TRY(core::parse_strict(text));
    auto record = ZV_TRY(core::Record::read(parsed, kSetupReplyShape));
    HistoricalSetupReply reply;
    std::optional<JsonError> failure;
    read_field_into(record, "schemaVersion", reply.schema_version, failure);
    read_field_into(record, "contract", reply.contract, failure);
    read_field_into(record, "ownerId", reply.owner_id, failure);
    read_field_into(record, "sessionId", reply.session_id, failure);
    read_nested_into(record, "sim", telemetry::read_wire_simulator_field, reply.sim, failure);
    read_nested_into(record, "trackContext", read_track_context, reply.track_context, failure);
    read_nested_into(record, "operation", read_setup_operation, reply.operation, failure);
    // Returned before `data` is opened, so that a failure in an earlier member is reported ahead
    // of one inside `data`.
    if (failure) return std::unexpected(std::move(*failure));
    auto data_value = ZV_TRY(record.require("data"));
    auto data = ZV_TRY(core::Record::read(*data_value, kSetupDataShape));
    read_nested_into(data, "revision", read_revision, reply.revision, failure);
    if (failure) return std::unexpected(std::move(*failure));
    // Copied out, because the pointer leads into `parsed`, which ends with this call.
    reply.value = *ZV_TRY(data.require("value"));
    return reply;
}

// Walks the payload recursively, and one bad member at any depth refuses the whole value.
// Floating-point numbers must be finite and string values free of NUL bytes; null, booleans and
// integers pass as they are.
bool scan_setup_value(const Json& value, std::string_view owner_id) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') == std::string::npos;
    if (value.is_array()) {
        return std::ranges::all_of(value, [owner_id](const Json& element) { return scan_setup_value(element, owner_id); });
    }
    if (!value.is_object()) return true;
    for (const auto& [key, member] : value.items()) {
        // The key alone decides: a forbidden key is refused even when its value is null.
        if (contains(kSetupForbiddenKeys, fold_ascii(key))) return false;
        // Ties nested identities to the reply's owner. {"userId": null} is refused just like
        // another account's id, since the member must be a string equal to `owner_id`.
        if (contains(kSetupIdentityKeys, key) &&
            !(member.is_string() && member.get_ref<const std::string&>() == owner_id)) {
            return false;
        }
        if (!scan_setup_value(member, owner_id)) return false;
    }
    return true;
}

// Picks the expected shape from the held operation. It tests outer keys and some member types, but
// does not look into the elements of arrays or most nested objects, so a pass says nothing about
// their contents.
bool check_setup_value_shape(const Json& value, const SetupOperation& operation) {
    return std::visit(
        [&value, &operation](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Access>) {
                return has_exactly(value, {"full", "hasOwnedSetup"}) && value.at("full").is_boolean() &&
                       value.at("hasOwnedSetup").is_boolean();
            } else if constexpr (std::is_same_v<T, op::ExperimentBySession>) {
                // `sessionId` need only be present here; the five other members must be arrays.
                return has_exactly(value, {"sessionId", "snapshots", "usages", "evaluations", "activeUsages",
                                           "lapOrder"}) &&
                       all_arrays(value, {"snapshots", "usages", "evaluations", "activeUsages", "lapOrder"});
            } else if constexpr (std::is_same_v<T, op::Candidates> || std::is_same_v<T, op::Versions> ||
                                 std::is_same_v<T, op::Sessions>) {
                return is_page(value);
            } else if constexpr (std::is_same_v<T, op::Session>) {
                // Null is accepted as well as an object, so callers must handle a session reply
                // without a session.
                return value.is_null() || value.is_object();
            } else if constexpr (std::is_same_v<T, op::SetupDetail>) {
                return has_exactly(value, {"setup", "versions"}) && value.at("setup").is_object() &&
                       value.at("versions").is_array();
            } else if constexpr (std::is_same_v<T, op::ExperimentBySetup>) {
                // An unset version still needs its `versionId` key, since the key set must match
                // exactly; the types of `setupId` and `versionId` are not tested.
                return has_exactly(value, {"setupId", "versionId", "fingerprints", "usages", "evaluations",
                                           "baselineUsages", "versionAvailability"}) &&
                       all_arrays(value, {"fingerprints", "usages", "evaluations", "baselineUsages",
                                          "versionAvailability"});
            } else if constexpr (std::is_same_v<T, op::ActiveUsageEvaluation>) {
                return has_exactly(value, {"usage", "evaluation"}) && value.at("usage").is_object() &&
                       (value.at("evaluation").is_null() || value.at("evaluation").is_object());
            } else if constexpr (std::is_same_v<T, op::ComparisonSessionData>) {
                // Eight keys are required, but types are tested for `laps`, `truncated`,
                // `chronology` and `session` only.
                return has_exactly(value, {"sessionId", "sim", "laps", "truncated", "chronology", "revision",
                                           "usageRangeReview", "session"}) &&
                       value.at("laps").is_array() && value.at("truncated").is_boolean() &&
                       value.at("chronology").is_object() && value.at("session").is_object();
            } else if constexpr (std::is_same_v<T, op::PreviewAssociation> ||
                                 std::is_same_v<T, op::CommitAssociation> || std::is_same_v<T, op::Retire>) {
                return value.is_object();
            } else if constexpr (std::is_same_v<T, op::Reject> || std::is_same_v<T, op::PatchSubjective>) {
                // The value is the bare id text, not an object around it.
                return is_id_text(value);
            } else if constexpr (std::is_same_v<T, op::MeasuredComparison>) {
                return has_exactly(value, {"evaluationId", "inputDigest", "analysisVersion", "policyVersion",
                                           "status", "evidenceStrength"}) &&
                       is_id_text(value.at("evaluationId")) && is_digest_text(value.at("inputDigest")) &&
                       is_integer_one(value.at("analysisVersion")) && is_integer_one(value.at("policyVersion")) &&
                       is_one_of(value.at("status"), {"comparable", "inconclusive", "incompatible"}) &&
                       is_one_of(value.at("evidenceStrength"), {"moderate", "weak"});
            } else if constexpr (std::is_same_v<T, op::Receipt>) {
                // The null third argument says that nothing is being abandoned, which also lets a
                // null record pass.
                return check_operation_record(value, o.operation_id, nullptr);
            } else {
                // A new operation that has no branch above lands here and stops the build until
                // its shape is decided.
                static_assert(std::is_same_v<T, op::Abandon>);
                // The record must carry the id derived from the abandon operation, and the
                // original request goes along so that the stored one can be compared with it.
                const auto expected = write_operation_id(operation);
                return o.original_request && expected &&
                       check_operation_record(value, *expected, o.original_request.get());
            }
        },
        operation);
}

// Accepts a stored record when its id, request, kind, state and result agree with each other and
// with what was asked. `abandoned` is null for a receipt and points to the original request for an
// abandon.
bool check_operation_record(const Json& value, std::string_view expected_id, const SetupWireRequest* abandoned) {
    // A receipt may find no record, but an abandon must come back with one.
    if (value.is_null()) return abandoned == nullptr;
    if (!value.is_object() || value.size() != kSetupRecordKeys.size() ||
        !std::ranges::all_of(kSetupRecordKeys, [&value](std::string_view key) { return value.contains(key); })) {
        return false;
    }
    // The key check above guarantees that the `at` calls from here on find their members.
    const Json& operation_id = value.at("operationId");
    const Json& committed_at = value.at("committedAt");
    const Json& source_current = value.at("sourceCurrent");
    // The commit time is parsed merely to prove that it is a valid RFC 3339 text; the parsed time
    // is dropped.
    if (!operation_id.is_string() || operation_id.get_ref<const std::string&>() != expected_id ||
        !source_current.is_boolean() || !committed_at.is_string() ||
        !core::parse_rfc3339(committed_at.get_ref<const std::string&>())) {
        return false;
    }
    // The stored request must read, validate and be a write, and its own operation id must match
    // the record's. An empty optional compares unequal to the expected id, so a request without
    // one is refused.
    const auto request = read_setup_wire_request(value.at("request"));
    if (!request || !validate_setup_wire_request(*request) || !is_setup_write(request->operation) ||
        write_operation_id(request->operation) != expected_id) {
        return false;
    }
    // The kind is stored twice, so both must agree: `operationKind` "reject" beside a request of
    // kind "retire" is refused.
    if (!core::same_json_value(value.at("operationKind"), Json(std::string(setup_operation_tag(request->operation))))) {
        return false;
    }
    // Compares the raw stored member with the original request written as JSON, so the whole
    // request must match and not just its id.
    if (abandoned && !core::same_json_value(value.at("request"), setup_history_request_to_value(*abandoned))) return false;
    const Json& state = value.at("state");
    const Json& result = value.at("result");
    // The result is judged by the stored operation, not by the receipt or abandon that fetched it:
    // a completed retire needs an object, a completed reject a UUID text.
    if (state == "completed") return check_setup_value_shape(result, request->operation);
    // An abandoned record has no result and must say that its source is not current. Any other
    // state is refused.
    return state == "abandoned" && result.is_null() && source_current == false;
}

// Accepts a reply only if it answers this very request for this account. The steps build on each
// other, so keep their order: the owner is settled before the scan uses it, and the shape before
// members are taken from the value.
bool check_setup_reply(const HistoricalSetupReply& reply, const SetupWireRequest& request,
                       const core::OwnerScope& scope) {
    if (reply.schema_version != 1 || reply.contract != kSetupReplyContract) return false;
    // A scope without an owner refuses each reply, whatever owner the reply names.
    if (!scope.owner_id || reply.owner_id != scope.owner_id->to_string()) return false;
    if (reply.session_id != request.session_id || reply.sim != request.sim) return false;
    // Field by field: an abandon's original requests are compared whole.
    if (!core::same_json_value(setup_operation_to_value(reply.operation), setup_operation_to_value(request.operation))) {
        return false;
    }
    if (!same_track(reply.track_context, request.expected_track_context)) return false;
    if (!revision_holds(reply.revision)) return false;
    // `reply.owner_id` was matched with the scope above, so the scan in effect compares nested
    // identities with the caller's account.
    if (!scan_setup_value(reply.value, reply.owner_id)) return false;
    if (!check_setup_value_shape(reply.value, reply.operation)) return false;
    // Receipts and abandons return a record that holds an earlier request, which needs a check of
    // its own target.
    const bool names_a_record =
        std::holds_alternative<op::Receipt>(reply.operation) || std::holds_alternative<op::Abandon>(reply.operation);
    // A null value is a receipt that found no record. Otherwise the shape check has already proved
    // that `request` exists and can be read.
    if (names_a_record && !reply.value.is_null()) {
        const auto stored = read_setup_wire_request(reply.value.at("request"));
        // Without this, a record of the right id but for another session, simulator or track
        // context would be accepted.
        if (!stored || !same_wire_target(*stored, request)) return false;
    }
    return true;
}

// Writes the members under the names the reader expects. It runs no checks itself, so call
// `check_setup_reply` beforehand when the reply must match a request.
Json setup_reply_json(const HistoricalSetupReply& reply) {
    Json out = Json::object();
    out["schemaVersion"] = reply.schema_version;
    out["contract"] = reply.contract;
    out["ownerId"] = reply.owner_id;
    out["sessionId"] = reply.session_id;
    out["sim"] = std::string(core::simulator_kind_text(reply.sim));
    serialize_track_context_entry(out, "trackContext", reply.track_context);
    serialize_setup_operation_entry(out, reply.operation);
    Json revision = Json::object();
    revision["revision"] = core::optional_json(reply.revision.revision);
    revision["overflow"] = reply.revision.overflow;
    Json data = Json::object();
    data["revision"] = std::move(revision);
    // Only the payload is sorted; the members around it are written in the fixed order of this
    // function.
    data["value"] = sorted_copy(reply.value);
    out["data"] = std::move(data);
    return out;
}

// Accepts a failure body only when both its code and its outcome are in the known lists. The code
// is tested first, so its error is the one reported when both are unknown.
std::expected<SetupFailure, JsonError> read_setup_failure(std::string_view body) {
    auto parsed = ZV_TRY(core::parse_strict(body));
    auto record = ZV_TRY(core::Record::read(parsed, kSetupFailureShape));
    auto code = ZV_TRY(record.get<std::string>("code"));
    if (!contains(kSetupFailureCodes, code)) return std::unexpected(core::unknown_variant(code, kSetupFailureCodes));
    auto outcome = ZV_TRY(record.get<std::string>("outcome"));
    constexpr std::array<std::string_view, 2> kOutcomes = {"notApplied", "uncertain"};
    if (!contains(kOutcomes, outcome)) return std::unexpected(core::unknown_variant(outcome, kOutcomes));
    // With two outcomes left at this point, one flag keeps the whole meaning: false stands for
    // "notApplied".
    return SetupFailure{.code = std::move(code), .uncertain = outcome == "uncertain"};
}

// The reverse of `read_setup_failure`, turning the flag back into its outcome text.
Json setup_failure_json(const SetupFailure& failure) {
    return Json{{"code", failure.code}, {"outcome", failure.uncertain ? "uncertain" : "notApplied"}};
}

}  // namespace zv::workspace
