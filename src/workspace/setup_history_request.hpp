#pragma once

// The request of the setup history read as an in-memory JSON value: the
// historical setup commands compare it with the request a backend record
// echoes (equal values are the same request), and an abandon operation
// carries a whole earlier request in this form.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "telemetry/track_context.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::workspace {

struct SetupWireRequest;

namespace setup_operation {

struct AssociationTarget {
    std::string setup_id;
    std::string version_id;
    std::string session_id;
    std::optional<std::string> valid_from_lap_id;
    std::optional<std::string> valid_to_lap_id;
};

struct Access {};
struct ExperimentBySession {};
struct Candidates {};
struct Session {
    std::string target_session_id;
};
struct SetupDetail {
    std::string setup_id;
};
struct Versions {
    std::string setup_id;
};
struct ExperimentBySetup {
    std::string setup_id;
    std::optional<std::string> version_id;
};
struct ActiveUsageEvaluation {
    std::string setup_id;
    std::string usage_id;
};
struct ComparisonSessionData {
    std::string target_session_id;
    std::optional<std::string> usage_id;
};
struct Sessions {
    std::uint64_t offset = 0;
};
struct PreviewAssociation {
    AssociationTarget target;
    bool acknowledge_unknown_car = false;
};
struct CommitAssociation {
    AssociationTarget target;
    std::optional<std::string> expected_range_proof_sha256;
    std::vector<std::string> expected_conflict_ids;
    bool replace_conflicts = false;
    bool acknowledge_unknown_car = false;
    std::string operation_id;
    std::string expected_revision;
};
// A change to one usage of a setup, under the revision it was asked against.
struct UsageChange {
    std::string usage_id;
    std::string operation_id;
    std::string expected_revision;
};
struct Retire : UsageChange {};
struct Reject : UsageChange {};
struct PatchSubjective {
    std::string setup_id;
    std::string usage_id;
    std::optional<std::string> expected_evaluation_id;
    core::Json patch;  // copied as held
    std::string operation_id;
    std::string expected_revision;
};
struct MeasuredComparison {
    std::string usage_id_a;
    std::string usage_id_b;
    std::string operation_id;
    std::string expected_revision;
};
struct Receipt {
    std::string operation_id;
};
struct Abandon {
    std::shared_ptr<const SetupWireRequest> original_request;  // never null
};

}  // namespace setup_operation

using SetupOperation =
    std::variant<setup_operation::Access, setup_operation::ExperimentBySession, setup_operation::Candidates,
                 setup_operation::Session, setup_operation::SetupDetail, setup_operation::Versions,
                 setup_operation::ExperimentBySetup, setup_operation::ActiveUsageEvaluation,
                 setup_operation::ComparisonSessionData, setup_operation::Sessions,
                 setup_operation::PreviewAssociation, setup_operation::CommitAssociation, setup_operation::Retire,
                 setup_operation::Reject, setup_operation::PatchSubjective, setup_operation::MeasuredComparison,
                 setup_operation::Receipt, setup_operation::Abandon>;

// The tags of the operations, in the order of `SetupOperation`.
inline constexpr std::array<std::string_view, 18> kSetupOperationTags = {
    "access",        "experimentBySession", "candidates",         "session",
    "setupDetail",   "versions",            "experimentBySetup",  "activeUsageEvaluation",
    "comparisonSessionData", "sessions",    "previewAssociation", "commitAssociation",
    "retire",        "reject",              "patchSubjective",    "measuredComparison",
    "receipt",       "abandon",
};

std::string_view setup_operation_tag(const SetupOperation& operation);

struct SetupWireRequest {
    std::uint8_t schema_version = 0;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext expected_track_context;
    SetupOperation operation;
};

// {"kind": the operation's tag, then its own members}; an abandon nests the
// abandoned request's whole value as `originalRequest`.
core::Json setup_operation_to_value(const SetupOperation& operation);

// Sets (or replaces) the member `operation` of `object`.
void serialize_setup_operation_entry(core::Json& object, const SetupOperation& operation);

// The object of exactly `schemaVersion`, `sessionId`, `sim`,
// `expectedTrackContext` and `operation`; texts copied as held.
core::Json setup_history_request_to_value(const SetupWireRequest& request);

}  // namespace zv::workspace
