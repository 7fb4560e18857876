/*
 * Builds setup snapshots' issues and failure values, and converts a finished snapshot into the
 * record that is stored. The conversion maps the state to a stored outcome, copies the diagnostics
 * and, when there is a canonical vector, writes it as JSON text. That text is what the fingerprint
 * is taken over, so its layout has to stay byte for byte the same. The fingerprint itself is not
 * computed here; it is taken from the snapshot as given.
 */
#include "files/setup_snapshot.hpp"

#include "core/json.hpp"

namespace zv::files {

namespace {

// The version of the fingerprint rules that the setup builder applies
// ("zn-setup-values-v1"); a stored fingerprint is always given one.
constexpr std::int64_t kSetupFingerprintVersion = 1;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added. A value outside the enumeration falls through to parse_failed, the outcome
// that claims least.
telemetry::SetupParseOutcome parse_outcome(SetupSnapshotState state) {
    switch (state) {
        case SetupSnapshotState::ParseFailed: return telemetry::SetupParseOutcome::parse_failed;
        case SetupSnapshotState::Partial: return telemetry::SetupParseOutcome::partial;
        case SetupSnapshotState::ExactEligible: return telemetry::SetupParseOutcome::exact;
    }
    return telemetry::SetupParseOutcome::parse_failed;
}

}  // namespace

// These texts differ from the stored outcome names: ExactEligible reads "exact_eligible" here but
// becomes the outcome `exact` in parse_outcome.
std::string_view setup_state_text(SetupSnapshotState state) {
    switch (state) {
        case SetupSnapshotState::ParseFailed: return "parse_failed";
        case SetupSnapshotState::Partial: return "partial";
        case SetupSnapshotState::ExactEligible: return "exact_eligible";
    }
    return "parse_failed";
}

// Strings escape the quotation mark, the backslash and the control characters
// only; the slash and non-ASCII text are written as they are.
std::string serialize_canonical_setup_vector(const CanonicalSetupVector& v) {
    // Member order, spelling and the absence of spaces are part of the fingerprinted text.
    // Changing one of them gives the same setup a different fingerprint.
    std::string out = "{\"algorithm\":";
    core::append_json_string(out, v.algorithm);
    out += ",\"sim\":";
    core::append_json_string(out, v.sim);
    out += ",\"carKey\":";
    core::append_json_string(out, v.car_key);
    out += ",\"variantKey\":";
    // An absent variant is written as null rather than left out, so it stays distinct from an
    // empty string, which is written as "".
    if (v.variant_key) {
        core::append_json_string(out, *v.variant_key);
    } else {
        out += "null";
    }
    out += ",\"valueSpace\":";
    core::append_json_string(out, v.value_space);
    out += ",\"values\":[";
    // The values are written in the order they arrive, without sorting or removing duplicates. The
    // vector must therefore already be in ascending key order, or equal setups would yield
    // different texts.
    for (std::size_t i = 0; i < v.values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += "{\"key\":";
        core::append_json_string(out, v.values[i].first);
        out += ",\"value\":";
        const SetupValue& value = v.values[i].second;
        // The type shows in the output: the text 5 is written as "5" with quotation marks, the
        // integer as 5, so the two do not fingerprint alike.
        if (const auto* text = std::get_if<std::string>(&value)) {
            core::append_json_string(out, *text);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out += std::to_string(*number);
        } else {
            // Bool is the one alternative left at this point. A further type added to SetupValue
            // needs its own branch, since std::get would throw for it.
            out += std::get<bool>(value) ? "true" : "false";
        }
        out.push_back('}');
    }
    out += "]}";
    return out;
}

// For a problem that concerns the whole setup; the key stays absent.
SetupSnapshotIssue setup_issue(std::string code) {
    return SetupSnapshotIssue{std::move(code), std::nullopt};
}

SetupSnapshotIssue setup_issue_for_key(std::string code, std::string key) {
    return SetupSnapshotIssue{std::move(code), std::move(key)};
}

// The remaining members keep their defaults, so the result has no content, vector or fingerprint.
SetupSnapshot failed_setup_snapshot(std::string sim, std::string code) {
    SetupSnapshot s;
    s.sim = std::move(sim);
    s.state = SetupSnapshotState::ParseFailed;
    s.issues.push_back(setup_issue(std::move(code)));
    return s;
}

// The snapshot is read through a const reference and copied, so the caller can go on using it; the
// run id is passed by value and moved in.
telemetry::SetupSnapshotDivuved stored_setup_snapshot(const SetupSnapshot& snapshot, std::string source_run_id,
                                                      core::WallTime captured_at) {
    telemetry::SetupSnapshotDivuved out;
    if (snapshot.content) {
        // Only this exact kind selects the LMU format; other kinds are stored as iRacing YAML, so
        // a new kind needs a case here.
        const bool lmu = snapshot.content->kind == "lmu_car_setup_json";
        out.raw = telemetry::SetupRawText{
            snapshot.content->content, snapshot.content->byte_len,
            lmu ? telemetry::SetupTextFormat::lmu_setup_json : telemetry::SetupTextFormat::iracing_setup_yaml};
    }
    out.sim = snapshot.sim;
    out.outcome = parse_outcome(snapshot.state);
    for (const SetupSnapshotIssue& issue : snapshot.issues) out.issues.push_back({issue.code, issue.key});
    out.setup_name = snapshot.setup_name;
    out.setup_is_modified = snapshot.setup_is_modified;
    out.setup_load_type = snapshot.setup_load_type;
    out.setup_passed_tech = snapshot.setup_passed_tech;
    out.update_count = snapshot.update_count;
    out.car_id = snapshot.car_id;
    out.parameter_count = snapshot.parameter_count;
    out.runtime_control_count = snapshot.runtime_control_count;
    out.mapping_coverage = snapshot.mapping_coverage;
    out.potentially_mixed = snapshot.potentially_mixed;
    out.base_parameter_paths = snapshot.base_parameter_paths;
    out.runtime_control_paths = snapshot.runtime_control_paths;
    out.missing_identity_keys = snapshot.missing_identity_keys;
    out.duplicate_identity_keys = snapshot.duplicate_identity_keys;
    out.unexpected_identity_keys = snapshot.unexpected_identity_keys;
    // Value space, algorithm and JSON come from the same vector and are set together; without a
    // vector they keep their defaults.
    if (snapshot.canonical_vector) {
        out.value_space = snapshot.canonical_vector->value_space;
        out.algorithm = snapshot.canonical_vector->algorithm;
        out.canonical_vector_json = serialize_canonical_setup_vector(*snapshot.canonical_vector);
    }
    out.source_run_id = std::move(source_run_id);
    out.channel = "ibt";
    if (snapshot.fingerprint_sha256) out.fingerprint_version = kSetupFingerprintVersion;
    out.fingerprint_sha256 = snapshot.fingerprint_sha256;
    out.car_key = snapshot.car_key;
    out.variant_key = snapshot.variant_key;
    out.adapter_id = snapshot.adapter_id;
    // An absent adapter version leaves the record's own default in place.
    if (snapshot.adapter_version) out.adapter_version = *snapshot.adapter_version;
    out.captured_at = captured_at;
    return out;
}

}  // namespace zv::files
