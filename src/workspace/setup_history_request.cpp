/*
 * Turns a setup history request into a JSON value, without validating what it holds. The request
 * writer fills in the common members and hands the operation to its own writer, which puts the tag
 * first and then adds the members of the variant alternative held. An abandon leads back to the
 * request writer, so a whole earlier request ends up nested inside the new one. The key names and
 * the presence of unset optionals matter, because these values are compared with what the backend
 * echoes.
 */
#include "workspace/setup_history_request.hpp"

#include "workspace/imported_save_records.hpp"

#include <type_traits>

namespace zv::workspace {

namespace {

using core::Json;
using core::optional_json;
namespace op = setup_operation;

// The two lap bounds keep their keys even when unset, so the object has the same five members
// whatever the target holds.
Json target_value(const op::AssociationTarget& target) {
    return Json{{"setupId", target.setup_id},
                {"versionId", target.version_id},
                {"sessionId", target.session_id},
                {"validFromLapId", optional_json(target.valid_from_lap_id)},
                {"validToLapId", optional_json(target.valid_to_lap_id)}};
}

// Takes the common base, so that `Retire` and `Reject` share one writer and differ in their `kind`
// alone.
void usage_change_members(Json& value, const op::UsageChange& change) {
    value["usageId"] = change.usage_id;
    value["operationId"] = change.operation_id;
    value["expectedRevision"] = change.expected_revision;
}

}  // namespace

// Stops the build when an alternative is added without a tag, or the reverse. It compares counts
// and not order, so a new tag must be put at the same position as its alternative.
static_assert(kSetupOperationTags.size() == std::variant_size_v<SetupOperation>);

// The variant's index picks the tag: `Session` is the fourth alternative, so index 3 gives
// "session".
std::string_view setup_operation_tag(const SetupOperation& operation) {
    return kSetupOperationTags[operation.index()];
}

Json setup_operation_to_value(const SetupOperation& operation) {
    // `Access`, `ExperimentBySession` and `Candidates` have no fields and match no branch below,
    // so `kind` stays their sole member. An alternative with fields needs a branch of its own
    // here, as the compiler does not ask for one.
    Json value{{"kind", std::string(setup_operation_tag(operation))}};
    std::visit(
        [&value](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Session>) {
                value["targetSessionId"] = o.target_session_id;
            } else if constexpr (std::is_same_v<T, op::SetupDetail> || std::is_same_v<T, op::Versions>) {
                value["setupId"] = o.setup_id;
            } else if constexpr (std::is_same_v<T, op::ExperimentBySetup>) {
                value["setupId"] = o.setup_id;
                // The key is written even without a version, so an unset version still shows in a
                // comparison.
                value["versionId"] = optional_json(o.version_id);
            } else if constexpr (std::is_same_v<T, op::ActiveUsageEvaluation>) {
                value["setupId"] = o.setup_id;
                value["usageId"] = o.usage_id;
            } else if constexpr (std::is_same_v<T, op::ComparisonSessionData>) {
                value["targetSessionId"] = o.target_session_id;
                value["usageId"] = optional_json(o.usage_id);
            } else if constexpr (std::is_same_v<T, op::Sessions>) {
                value["offset"] = o.offset;
            } else if constexpr (std::is_same_v<T, op::PreviewAssociation>) {
                value["target"] = target_value(o.target);
                value["acknowledgeUnknownCar"] = o.acknowledge_unknown_car;
            } else if constexpr (std::is_same_v<T, op::CommitAssociation>) {
                value["target"] = target_value(o.target);
                value["expectedRangeProofSha256"] = optional_json(o.expected_range_proof_sha256);
                value["expectedConflictIds"] = o.expected_conflict_ids;
                value["replaceConflicts"] = o.replace_conflicts;
                value["acknowledgeUnknownCar"] = o.acknowledge_unknown_car;
                value["operationId"] = o.operation_id;
                value["expectedRevision"] = o.expected_revision;
            } else if constexpr (std::is_same_v<T, op::Retire> || std::is_same_v<T, op::Reject>) {
                usage_change_members(value, o);
            } else if constexpr (std::is_same_v<T, op::PatchSubjective>) {
                value["setupId"] = o.setup_id;
                value["usageId"] = o.usage_id;
                value["expectedEvaluationId"] = optional_json(o.expected_evaluation_id);
                value["patch"] = o.patch;
                value["operationId"] = o.operation_id;
                value["expectedRevision"] = o.expected_revision;
            } else if constexpr (std::is_same_v<T, op::MeasuredComparison>) {
                value["usageIdA"] = o.usage_id_a;
                value["usageIdB"] = o.usage_id_b;
                value["operationId"] = o.operation_id;
                value["expectedRevision"] = o.expected_revision;
            } else if constexpr (std::is_same_v<T, op::Receipt>) {
                value["operationId"] = o.operation_id;
            } else if constexpr (std::is_same_v<T, op::Abandon>) {
                // Dereferenced without a test, relying on the rule that the pointer is never null.
                // The call recurses once for each level of nested abandons.
                value["originalRequest"] = setup_history_request_to_value(*o.original_request);
            }
        },
        operation);
    return value;
}

void serialize_setup_operation_entry(Json& object, const SetupOperation& operation) {
    object["operation"] = setup_operation_to_value(operation);
}

Json setup_history_request_to_value(const SetupWireRequest& request) {
    Json value = Json::object();
    // Written as the request holds it, not as a fixed number, so a request read from elsewhere
    // keeps its version when compared.
    value["schemaVersion"] = request.schema_version;
    value["sessionId"] = request.session_id;
    value["sim"] = std::string(core::simulator_kind_text(request.sim));
    serialize_track_context_entry(value, "expectedTrackContext", request.expected_track_context);
    serialize_setup_operation_entry(value, request.operation);
    return value;
}

}  // namespace zv::workspace
