/*
 * Reads setup requests from JSON, checks their values, and writes them back out as text. Reading
 * goes from the `kind` tag to that kind's key list and then to the matching alternative of
 * SetupOperation; it settles the form, while ids, limits and links between members wait for
 * validate_setup_wire_request. An abandon operation carries a whole earlier request, so reading
 * and checking both come back through the same functions for it. The tag list, the key table and
 * the variant share one index and must stay in the same order.
 */
#include "workspace/setup_request_rules.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/record_fields.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

namespace zv::workspace {

namespace {

using core::Json;
using core::JsonError;
namespace op = setup_operation;

// `kind` stands in each list because an operation's members sit in the same object as its tag. The
// other names must match the keys that read_members asks for under that operation.
constexpr std::array<std::string_view, 1> kBareFields = {"kind"};
constexpr std::array<std::string_view, 2> kSessionFields = {"kind", "targetSessionId"};
constexpr std::array<std::string_view, 2> kSetupIdFields = {"kind", "setupId"};
constexpr std::array<std::string_view, 3> kExperimentBySetupFields = {"kind", "setupId", "versionId"};
constexpr std::array<std::string_view, 3> kActiveUsageFields = {"kind", "setupId", "usageId"};
constexpr std::array<std::string_view, 3> kComparisonDataFields = {"kind", "targetSessionId", "usageId"};
constexpr std::array<std::string_view, 2> kSessionsFields = {"kind", "offset"};
constexpr std::array<std::string_view, 3> kPreviewFields = {"kind", "target", "acknowledgeUnknownCar"};
constexpr std::array<std::string_view, 8> kCommitFields = {
    "kind",         "target",      "expectedRangeProofSha256", "expectedConflictIds", "replaceConflicts",
    "acknowledgeUnknownCar", "operationId", "expectedRevision"};
// Shared by two neighbouring entries of the table below, index 12 and 13, whose operations are
// read and checked by the same branches.
constexpr std::array<std::string_view, 4> kUsageChangeFields = {"kind", "usageId", "operationId", "expectedRevision"};
constexpr std::array<std::string_view, 7> kPatchFields = {"kind",  "setupId",     "usageId",         "expectedEvaluationId",
                                                          "patch", "operationId", "expectedRevision"};
constexpr std::array<std::string_view, 5> kMeasuredFields = {"kind", "usageIdA", "usageIdB", "operationId",
                                                             "expectedRevision"};
constexpr std::array<std::string_view, 2> kReceiptFields = {"kind", "operationId"};
constexpr std::array<std::string_view, 2> kAbandonFields = {"kind", "originalRequest"};

// The members of each operation, by the index of its tag.
constexpr std::array<std::span<const std::string_view>, 18> kOperationFields = {
    kBareFields,      kBareFields,        kBareFields,      kSessionFields,        kSetupIdFields,
    kSetupIdFields,   kExperimentBySetupFields, kActiveUsageFields, kComparisonDataFields, kSessionsFields,
    kPreviewFields,   kCommitFields,      kUsageChangeFields, kUsageChangeFields,  kPatchFields,
    kMeasuredFields,  kReceiptFields,     kAbandonFields};

constexpr std::array<std::string_view, 5> kSetupTargetFields = {"setupId", "versionId", "sessionId", "validFromLapId",
                                                           "validToLapId"};
constexpr core::RecordShape kSetupTargetShape{.name = "SetupTarget", .fields = kSetupTargetFields};

constexpr std::array<std::string_view, 5> kSetupRequestFields = {"schemaVersion", "sessionId", "sim",
                                                            "expectedTrackContext", "operation"};
constexpr core::RecordShape kSetupRequestShape{.name = "SetupWireRequest", .fields = kSetupRequestFields};

// The wire form's five members plus `scope` and `requestId`, which are kept outside the wire
// request once read.
constexpr std::array<std::string_view, 7> kCommandRequestFields = {
    "schemaVersion", "scope", "requestId", "sessionId", "sim", "expectedTrackContext", "operation"};
constexpr core::RecordShape kCommandRequestShape{.name = "HistoricalSetupRequest", .fields = kCommandRequestFields};

constexpr std::size_t kMaxTrackTextBytes = 512;
constexpr std::size_t kMaxConflictIds = 100;
// Both limits apply to a note. 1000 characters of four UTF-8 bytes fill exactly 4000 bytes, so for
// well-formed text the character limit is reached first or at the same time; the byte limit still
// bounds text made of stray continuation bytes, which count as no characters.
constexpr std::size_t kMaxNoteBytes = 4000;
constexpr std::size_t kMaxNoteCharacters = 1000;
constexpr std::size_t kMaxReasonTags = 12;
constexpr std::size_t kMaxReasonTagBytes = 128;
// A revision may have far more digits than a 64-bit integer can hold, so it is kept and checked as
// text and must not be converted to a number.
constexpr std::size_t kMaxRevisionDigits = 512;
// 9007199254740991, the end of the range in which a double holds every integer exactly, so an
// offset up to here survives a JSON reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxSessionsOffset = (std::uint64_t{1} << 53) - 1;

// Settles the form of the target alone; that the ids are UUIDs and that the two lap ids come as a
// pair is left to target_holds.
std::expected<op::AssociationTarget, JsonError> read_target(const Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSetupTargetShape));
    op::AssociationTarget target;
    std::optional<JsonError> failure;
    read_field_into(record, "setupId", target.setup_id, failure);
    read_field_into(record, "versionId", target.version_id, failure);
    read_field_into(record, "sessionId", target.session_id, failure);
    read_nullable_text_into(record, "validFromLapId", target.valid_from_lap_id, failure);
    read_nullable_text_into(record, "validToLapId", target.valid_to_lap_id, failure);
    // One test after all the reads is enough, because each read reports into the same slot. The
    // half-filled target is dropped when the slot is set.
    if (failure) return std::unexpected(std::move(*failure));
    return target;
}

// The request is held by pointer because an operation would otherwise have to contain a request
// that contains an operation. An abandon nested in an abandon can still be read here;
// abandon_holds refuses it later, as its original must be a write.
std::expected<std::shared_ptr<const SetupWireRequest>, JsonError> read_original_request(const Json& value) {
    auto request = ZV_TRY(read_setup_wire_request(value));
    return std::make_shared<const SetupWireRequest>(std::move(request));
}

// Lets the patch go through read_nested_into as raw JSON. Nothing about its content is checked on
// reading, so patch_holds has to cover its type, keys and values.
std::expected<Json, JsonError> read_any(const Json& value) { return value; }

// The members every write carries.
template <class T>
void read_write_guard(const core::Record& r, T& o, std::optional<JsonError>& failure) {
    read_field_into(r, "operationId", o.operation_id, failure);
    read_field_into(r, "expectedRevision", o.expected_revision, failure);
}

// The members of the operation `T` from its record.
template <class T>
void read_members(const core::Record& r, T& o, std::optional<JsonError>& failure) {
    // Operations without a branch read nothing, which is right for the kinds whose key list is
    // just `kind`. There is no final else, so a new alternative with members compiles without a
    // branch here and would keep its default values.
    if constexpr (std::is_same_v<T, op::Session>) {
        read_field_into(r, "targetSessionId", o.target_session_id, failure);
    } else if constexpr (std::is_same_v<T, op::SetupDetail> || std::is_same_v<T, op::Versions>) {
        read_field_into(r, "setupId", o.setup_id, failure);
    } else if constexpr (std::is_same_v<T, op::ExperimentBySetup>) {
        read_field_into(r, "setupId", o.setup_id, failure);
        read_nullable_text_into(r, "versionId", o.version_id, failure);
    } else if constexpr (std::is_same_v<T, op::ActiveUsageEvaluation>) {
        read_field_into(r, "setupId", o.setup_id, failure);
        read_field_into(r, "usageId", o.usage_id, failure);
    } else if constexpr (std::is_same_v<T, op::ComparisonSessionData>) {
        read_field_into(r, "targetSessionId", o.target_session_id, failure);
        read_nullable_text_into(r, "usageId", o.usage_id, failure);
    } else if constexpr (std::is_same_v<T, op::Sessions>) {
        read_field_into(r, "offset", o.offset, failure);
    } else if constexpr (std::is_same_v<T, op::PreviewAssociation>) {
        read_nested_into(r, "target", read_target, o.target, failure);
        read_field_into(r, "acknowledgeUnknownCar", o.acknowledge_unknown_car, failure);
    } else if constexpr (std::is_same_v<T, op::CommitAssociation>) {
        read_nested_into(r, "target", read_target, o.target, failure);
        read_nullable_text_into(r, "expectedRangeProofSha256", o.expected_range_proof_sha256, failure);
        read_field_into(r, "expectedConflictIds", o.expected_conflict_ids, failure);
        read_field_into(r, "replaceConflicts", o.replace_conflicts, failure);
        read_field_into(r, "acknowledgeUnknownCar", o.acknowledge_unknown_car, failure);
        read_write_guard(r, o, failure);
    } else if constexpr (std::is_same_v<T, op::Retire> || std::is_same_v<T, op::Reject>) {
        read_field_into(r, "usageId", o.usage_id, failure);
        read_write_guard(r, o, failure);
    } else if constexpr (std::is_same_v<T, op::PatchSubjective>) {
        read_field_into(r, "setupId", o.setup_id, failure);
        read_field_into(r, "usageId", o.usage_id, failure);
        read_nullable_text_into(r, "expectedEvaluationId", o.expected_evaluation_id, failure);
        read_nested_into(r, "patch", read_any, o.patch, failure);
        read_write_guard(r, o, failure);
    } else if constexpr (std::is_same_v<T, op::MeasuredComparison>) {
        read_field_into(r, "usageIdA", o.usage_id_a, failure);
        read_field_into(r, "usageIdB", o.usage_id_b, failure);
        read_write_guard(r, o, failure);
    } else if constexpr (std::is_same_v<T, op::Receipt>) {
        read_field_into(r, "operationId", o.operation_id, failure);
    } else if constexpr (std::is_same_v<T, op::Abandon>) {
        // Goes back through read_setup_wire_request, so the original request must have the full
        // wire form and not just an operation.
        read_nested_into(r, "originalRequest", read_original_request, o.original_request, failure);
    }
}

// Reads into a value-initialised alternative and wraps it by index rather than by type, so the
// result holds the same index that chose the key list.
template <std::size_t I>
std::expected<SetupOperation, JsonError> read_alternative(const core::Record& record) {
    std::variant_alternative_t<I, SetupOperation> operation{};
    std::optional<JsonError> failure;
    read_members(record, operation, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return SetupOperation(std::in_place_index<I>, std::move(operation));
}

template <std::size_t... I>
std::expected<SetupOperation, JsonError> read_indexed(std::size_t index, const core::Record& record,
                                                      std::index_sequence<I...>) {
    // Stays as the result if no index matches. With the tag list and the variant equally long,
    // each tag index finds its alternative and this value is replaced.
    std::expected<SetupOperation, JsonError> out = std::unexpected(JsonError{});
    // The fold stops at the matching index; whether one matched is not needed.
    (void)((index == I ? (out = read_alternative<I>(record), true) : false) || ...);
    // For index 9, the steps for 0 to 8 yield false without reading anything, step 9 assigns the
    // result and yields true, and the later steps are skipped. A failed read also ends the fold,
    // since the true comes from the comma expression and not from the outcome.
    return out;
}

// ---- the check --------------------------------------------------------------

bool is_id(std::string_view text) { return core::parse_rfc4122_uuid(text).has_value(); }
// Absent counts as valid, but an empty string does not: it is a present value and has to parse as
// a UUID.
bool is_id_or_null(const std::optional<std::string>& text) { return !text || is_id(*text); }

// 64 hex digits spell the 32 bytes of a SHA-256 digest. Uppercase digits are refused, so one
// digest has one spelling and can be compared as text.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lap range is given whole or not at all: both ids null or both present. A target with only
// validFromLapId fails even when that id is a proper UUID.
bool target_holds(const op::AssociationTarget& target) {
    return is_id(target.setup_id) && is_id(target.version_id) && is_id(target.session_id) &&
           target.valid_from_lap_id.has_value() == target.valid_to_lap_id.has_value() &&
           is_id_or_null(target.valid_from_lap_id) && is_id_or_null(target.valid_to_lap_id);
}

// Common to the writes, as the counterpart of read_write_guard. It checks the form of both values;
// whether the revision is the current one is not decided here.
bool write_guard_holds(std::string_view operation_id, std::string_view revision) {
    return is_id(operation_id) && is_canonical_revision(revision);
}

// The type test must come first, because get_ref to a string is an error on a value of another
// type.
bool is_text_without_nul(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().find('\0') == std::string::npos;
}

bool is_null_or_one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    return std::ranges::find(allowed, value.get_ref<const std::string&>()) != allowed.end();
}

// Null and the empty string both pass. 1001 ASCII letters fail on the character count although
// they take just 1001 bytes, while 1000 four-byte characters pass at exactly 4000 bytes.
bool note_holds(const Json& note) {
    if (note.is_null()) return true;
    if (!is_text_without_nul(note)) return false;
    const auto& text = note.get_ref<const std::string&>();
    // Characters are the bytes that do not continue a UTF-8 sequence.
    const auto characters = std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return text.size() <= kMaxNoteBytes && static_cast<std::size_t>(characters) <= kMaxNoteCharacters;
}

// An empty array passes, but null does not, unlike the other patch members. Each tag needs at
// least one byte, and its limit is counted in bytes, so accented or non-Latin text reaches it with
// fewer characters.
bool reason_tags_hold(const Json& tags) {
    if (!tags.is_array() || tags.size() > kMaxReasonTags) return false;
    return std::ranges::all_of(tags, [](const Json& tag) {
        if (!is_text_without_nul(tag)) return false;
        const auto size = tag.get_ref<const std::string&>().size();
        return size >= 1 && size <= kMaxReasonTagBytes;
    });
}

// A patch must name at least one member and may leave out the others. Since the patch was read as
// raw JSON, this is where its keys are restricted.
bool patch_holds(const Json& patch) {
    if (!patch.is_object() || patch.empty()) return false;
    for (const auto& [key, value] : patch.items()) {
        // Starts false so that a key matching none of the names below fails the whole patch. A new
        // patch member therefore needs its own branch before it is accepted.
        bool holds = false;
        if (key == "note") {
            holds = note_holds(value);
        } else if (key == "approval") {
            holds = is_null_or_one_of(value, {"thumb_up", "thumb_down"});
        } else if (key == "reasonTags") {
            holds = reason_tags_hold(value);
        } else if (key == "baselineUsageId") {
            holds = value.is_null() || (value.is_string() && is_id(value.get_ref<const std::string&>()));
        } else if (key == "relativeVerdict") {
            holds = is_null_or_one_of(value, {"same", "worse", "better", "inconclusive"});
        }
        if (!holds) return false;
    }
    return true;
}

// An empty list passes. Duplicates show up as a smaller set: the ids A, B, A give a set of 2
// against a list of 3 and are refused. The size limit is tested first, so the set is built from at
// most 100 ids.
bool conflict_ids_hold(const std::vector<std::string>& ids) {
    if (ids.size() > kMaxConflictIds || !std::ranges::all_of(ids, is_id)) return false;
    return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

// The name is required, while the configuration may be absent or even empty. Both limits count
// bytes, not characters.
bool track_context_holds(const HistoricalTrackContext& track) {
    return !track.track_name.empty() && track.track_name.size() <= kMaxTrackTextBytes &&
           (!track.track_config || track.track_config->size() <= kMaxTrackTextBytes);
}

// An abandon must belong to the same session, simulator and track context as the request it gives
// up, and that request must be valid in its own right.
bool abandon_holds(const SetupWireRequest& request, const op::Abandon& abandon) {
    // Reading always sets the pointer, but an Abandon built in code may leave it null.
    if (!abandon.original_request) return false;
    const SetupWireRequest& original = *abandon.original_request;
    // The write test comes before the validation on purpose. An abandon is not a write, so a
    // nested one stops here, and validation calls itself at most one level deep.
    return is_setup_write(original.operation) && validate_setup_wire_request(original) &&
           original.session_id == request.session_id && original.sim == request.sim &&
           original.expected_track_context == request.expected_track_context;
}

// Takes the whole request rather than the operation, because an abandon is compared with the
// members around it. A new alternative without a branch falls to the last else and is accepted
// unchecked, so one with members needs its own.
bool operation_holds(const SetupWireRequest& request) {
    return std::visit(
        [&request](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Session>) {
                return is_id(o.target_session_id);
            } else if constexpr (std::is_same_v<T, op::SetupDetail> || std::is_same_v<T, op::Versions>) {
                return is_id(o.setup_id);
            } else if constexpr (std::is_same_v<T, op::ExperimentBySetup>) {
                return is_id(o.setup_id) && is_id_or_null(o.version_id);
            } else if constexpr (std::is_same_v<T, op::ActiveUsageEvaluation>) {
                return is_id(o.setup_id) && is_id(o.usage_id);
            } else if constexpr (std::is_same_v<T, op::ComparisonSessionData>) {
                return is_id(o.target_session_id) && is_id_or_null(o.usage_id);
            } else if constexpr (std::is_same_v<T, op::Sessions>) {
                return o.offset <= kMaxSessionsOffset;
            } else if constexpr (std::is_same_v<T, op::PreviewAssociation>) {
                return target_holds(o.target);
            } else if constexpr (std::is_same_v<T, op::CommitAssociation>) {
                // The range proof may be null; when present, its form alone is tested. The
                // conflict ids are checked whatever replaceConflicts says.
                return target_holds(o.target) &&
                       (!o.expected_range_proof_sha256 || is_digest(*o.expected_range_proof_sha256)) &&
                       conflict_ids_hold(o.expected_conflict_ids) &&
                       write_guard_holds(o.operation_id, o.expected_revision);
            } else if constexpr (std::is_same_v<T, op::Retire> || std::is_same_v<T, op::Reject>) {
                return is_id(o.usage_id) && write_guard_holds(o.operation_id, o.expected_revision);
            } else if constexpr (std::is_same_v<T, op::PatchSubjective>) {
                return is_id(o.setup_id) && is_id(o.usage_id) && is_id_or_null(o.expected_evaluation_id) &&
                       patch_holds(o.patch) && write_guard_holds(o.operation_id, o.expected_revision);
            } else if constexpr (std::is_same_v<T, op::MeasuredComparison>) {
                // The two usages must differ, so a usage cannot be compared with itself.
                return is_id(o.usage_id_a) && is_id(o.usage_id_b) && o.usage_id_a != o.usage_id_b &&
                       write_guard_holds(o.operation_id, o.expected_revision);
            } else if constexpr (std::is_same_v<T, op::Receipt>) {
                return is_id(o.operation_id);
            } else if constexpr (std::is_same_v<T, op::Abandon>) {
                return abandon_holds(request, o);
            } else {
                return true;  // the reads without members
            }
        },
        request.operation);
}

}  // namespace

std::expected<SetupOperation, JsonError> read_setup_operation(const Json& value) {
    // The tag has to be read before the record, because which keys the object may carry depends on
    // it.
    const std::size_t index = ZV_TRY(read_kind_tag(value, kSetupOperationTags, "SetupOperation"));
    // The tag's index picks the key list here and the variant alternative below. Index 9, for
    // example, gives `kind` and `offset`, and read_members must then meet Sessions, which reads
    // `offset`; reordering one of the three lists alone would pair a tag with another operation's
    // members.
    const core::RecordShape shape{.name = "SetupOperation", .fields = kOperationFields[index]};
    auto record = ZV_TRY(core::Record::read(value, shape));
    return read_indexed(index, record, std::make_index_sequence<std::variant_size_v<SetupOperation>>{});
}

// The result has the right form, but its ids and limits are still unchecked, as in
// read_setup_operation; those checks run on a whole request.
std::expected<SetupOperation, JsonError> read_setup_operation_text(std::string_view text) {
    return read_text_with(text, [](const Json& value) { return read_setup_operation(value); });
}

namespace {

// The members both request forms share, in the order of either.
void read_wire_members(const core::Record& record, SetupWireRequest& request, std::optional<JsonError>& failure) {
    // Failures go into the caller's slot, so the caller must test it before using the request. In
    // both forms these four members come last, which lets each caller read its own leading members
    // first.
    read_field_into(record, "sessionId", request.session_id, failure);
    read_nested_into(record, "sim", telemetry::read_wire_simulator_field, request.sim, failure);
    read_nested_into(record, "expectedTrackContext", read_track_context, request.expected_track_context, failure);
    read_nested_into(record, "operation", read_setup_operation, request.operation, failure);
}

}  // namespace

// Serves a request on its own as well as the original inside an abandon. A successful read does
// not mean a valid request: the schema version, for one, is stored here and compared later.
std::expected<SetupWireRequest, JsonError> read_setup_wire_request(const Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSetupRequestShape));
    SetupWireRequest request;
    std::optional<JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_wire_members(record, request, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

// Fills the nested wire request with the shared members and keeps the scope and request id beside
// it. validate_setup_wire_request sees just the wire part, so it says nothing about those two.
std::expected<HistoricalSetupRequest, JsonError> read_historical_setup_request(const Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCommandRequestShape));
    HistoricalSetupRequest request;
    std::optional<JsonError> failure;
    read_field_into(record, "schemaVersion", request.wire.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_wire_members(record, request.wire, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

void write_setup_wire_request(const SetupWireRequest& request, std::string& out) {
    core::append_json(out, setup_history_request_to_value(request));
}

// Starts from an empty string, so its length is that of the request alone;
// validate_setup_wire_request relies on this when it measures the size.
std::string setup_wire_request_text(const SetupWireRequest& request) {
    std::string out;
    write_setup_wire_request(request, out);
    return out;
}

// Decides which requests an abandon may carry, so a new write has to be added here before it can
// be abandoned. Abandon itself must stay out, since abandon_holds depends on that to refuse
// nesting.
bool is_setup_write(const SetupOperation& operation) {
    return std::holds_alternative<op::CommitAssociation>(operation) || std::holds_alternative<op::Retire>(operation) ||
           std::holds_alternative<op::Reject>(operation) || std::holds_alternative<op::PatchSubjective>(operation) ||
           std::holds_alternative<op::MeasuredComparison>(operation);
}

// Wider than is_setup_write by the abandon, which counts as a possible change although it is not a
// write itself.
bool setup_operation_may_change(const SetupOperation& operation) {
    return is_setup_write(operation) || std::holds_alternative<op::Abandon>(operation);
}

// An abandon gives the id of the write it carries, not one of its own. The other operations are
// matched by having an `operation_id` member, so a receipt also yields an id although
// is_setup_write is false for it; a result here does not prove that the operation is a write.
std::optional<std::string> write_operation_id(const SetupOperation& operation) {
    return std::visit(
        [](const auto& o) -> std::optional<std::string> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Abandon>) {
                if (!o.original_request) return std::nullopt;
                return write_operation_id(o.original_request->operation);
            } else if constexpr (requires { o.operation_id; }) {
                return o.operation_id;
            } else {
                return std::nullopt;
            }
        },
        operation);
}

// Each number has a single accepted spelling, so equal revisions are equal texts. "0" and "10"
// pass; "", "007", "-1" and "+5" do not.
bool is_canonical_revision(std::string_view text) {
    if (text.empty() || text.size() > kMaxRevisionDigits) return false;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
    // A leading zero is allowed only when it is the whole text. The empty case has already
    // returned, so front() has a character to look at.
    return text.size() == 1 || text.front() != '0';
}

// The tests run from left to right and stop at the first failure. The size comes last because it
// needs the request written out, and by then an abandon with a null original has been refused. The
// size is that of the text written here, not of the text that was received. For an abandon the
// original must fit the limit by itself, and the outer request, which contains it, must fit as
// well.
bool validate_setup_wire_request(const SetupWireRequest& request) {
    return request.schema_version == 1 && is_id(request.session_id) &&
           track_context_holds(request.expected_track_context) && operation_holds(request) &&
           setup_wire_request_text(request).size() <= kMaxSetupRequestBytes;
}

}  // namespace zv::workspace
