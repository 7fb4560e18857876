#pragma once

// The car setup a telemetry file was driven with, in a form the backend can
// compare across files and machines: the raw setup text, and, for cars with a
// setup contract, the canonical vector of its identity values with its
// SHA-256 fingerprint. Both simulators build one; every problem ends up in the
// snapshot's state and issues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "telemetry/processed.hpp"

namespace zv::files {

enum class SetupSnapshotState { ParseFailed, Partial, ExactEligible };
// "parse_failed", "partial", "exact_eligible".
std::string_view setup_state_text(SetupSnapshotState state);

struct SetupSnapshotIssue {
    std::string code;  // snake_case, e.g. "unsupported_car"
    std::optional<std::string> key;
    bool operator==(const SetupSnapshotIssue&) const = default;
};

struct SetupContent {
    std::string content;
    std::uint64_t byte_len = 0;
    std::string kind;  // "iracing_car_setup_yaml"
    bool operator==(const SetupContent&) const = default;
};

using SetupValue = std::variant<std::string, std::int64_t, bool>;

struct CanonicalSetupVector {
    std::string algorithm;
    std::string sim;
    std::string car_key;
    std::optional<std::string> variant_key;
    std::string value_space;
    std::vector<std::pair<std::string, SetupValue>> values;  // ascending key bytes, each key once
    bool operator==(const CanonicalSetupVector&) const = default;
};

struct SetupSnapshot {
    std::string sim;
    std::optional<std::string> car_key;
    std::optional<std::string> variant_key;
    std::optional<std::string> adapter_id;
    std::optional<std::uint32_t> adapter_version;
    std::optional<SetupContent> content;
    std::optional<CanonicalSetupVector> canonical_vector;
    std::optional<std::string> fingerprint_sha256;
    SetupSnapshotState state = SetupSnapshotState::ParseFailed;
    // Mapping diagnostics.
    std::optional<std::string> setup_name;
    std::optional<bool> setup_is_modified;
    std::optional<std::string> setup_load_type;
    std::optional<bool> setup_passed_tech;
    std::optional<std::int64_t> update_count;
    std::optional<std::int64_t> car_id;
    std::uint64_t parameter_count = 0;
    std::uint64_t runtime_control_count = 0;
    double mapping_coverage = 0.0;
    bool potentially_mixed = false;
    std::vector<std::string> base_parameter_paths;
    std::vector<std::string> runtime_control_paths;
    std::vector<std::string> missing_identity_keys;
    std::vector<std::string> duplicate_identity_keys;
    std::vector<std::string> unexpected_identity_keys;
    std::vector<SetupSnapshotIssue> issues;

    bool operator==(const SetupSnapshot&) const = default;
};

// The fingerprinted text of a canonical vector.
std::string serialize_canonical_setup_vector(const CanonicalSetupVector& vector);
SetupSnapshotIssue setup_issue(std::string code);
SetupSnapshotIssue setup_issue_for_key(std::string code, std::string key);
// State "parse_failed" with that one issue and nothing else.
SetupSnapshot failed_setup_snapshot(std::string sim, std::string code);
// The reader's setup snapshot as the first session of the file stores it,
// captured at the file's start under the source key.
telemetry::SetupSnapshotDivuved stored_setup_snapshot(const SetupSnapshot& snapshot, std::string source_run_id,
                                                      core::WallTime captured_at);
}  // namespace zv::files
