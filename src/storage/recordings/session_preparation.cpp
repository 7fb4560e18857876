/*
 * Turns a processed session into the form the batch store writes, without touching the database.
 * prepare_processed_session has the laps prepared first, then the setup capture when there is one,
 * and moves the session itself into the result last. A capture's raw text is wrapped in a JSON
 * envelope and compressed, then hashed and measured, while its parse outcome and simulator decide
 * the status fields. A failing step ends the whole preparation with an error, so no partial result
 * comes out.
 */
#include "storage/recordings/session_preparation.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "storage/internal/json_object_text.hpp"

namespace zv::storage {

namespace {

using telemetry::SetupParseOutcome;
using telemetry::SetupSnapshotDivuved;

ProcessedSessionError failed(std::string text) { return ProcessedSessionError::preparation_failed(std::move(text)); }

std::string mapping_diagnostics(const SetupSnapshotDivuved& c) {
    std::string issues = "[";
    for (const auto& issue : c.issues) {
        // The opening bracket is already in the text, so a length above 1 means an earlier issue
        // was added and a comma is due. With no issues the result is [].
        if (issues.size() > 1) issues += ',';
        JsonObjectText object;
        object.text("code", issue.code);
        if (issue.key) object.text("key", *issue.key);
        issues += object.finish();
    }
    issues += ']';
    return JsonObjectText()
        .text("setupName", c.setup_name)
        .boolean("setupIsModified", c.setup_is_modified)
        .text("setupLoadType", c.setup_load_type)
        .boolean("setupPassedTech", c.setup_passed_tech)
        .integer("updateCount", c.update_count)
        .integer("carId", c.car_id)
        .integer("parameterCount", static_cast<std::int64_t>(c.parameter_count))
        .integer("runtimeControlCount", static_cast<std::int64_t>(c.runtime_control_count))
        .real("mappingCoverage", c.mapping_coverage)
        .boolean("potentiallyMixed", c.potentially_mixed)
        .texts("baseParameterPaths", c.base_parameter_paths)
        .texts("runtimeControlPaths", c.runtime_control_paths)
        .texts("missingIdentityKeys", c.missing_identity_keys)
        .texts("duplicateIdentityKeys", c.duplicate_identity_keys)
        .texts("unexpectedIdentityKeys", c.unexpected_identity_keys)
        .raw("issues", issues)
        .finish();
}

// The file kind outranks the capture's own simulator text, which is used only for other kinds.
std::string stored_sim(const std::string& source_file_kind, const SetupSnapshotDivuved& capture) {
    if (source_file_kind == "ibt") return "iracing";
    if (source_file_kind == "duckdb") return "lmu";
    return capture.sim;
}

std::expected<PreparedSetupSnapshot, ProcessedSessionError> prepare_setup_snapshot(
    const SetupSnapshotDivuved& capture, const std::string& source_file_kind) {
    PreparedSetupSnapshot prepared;
    if (capture.raw) {
        auto gzip = ZV_TRY(bounded_setup_snapshot_gzip(*capture.raw));
        // Digest and size must be taken before gzip is moved into the result, since its content
        // cannot be relied on afterwards.
        prepared.raw_snapshot_hash = core::sha256_hex(gzip);
        prepared.raw_snapshot_size_bytes = static_cast<std::int64_t>(gzip.size());
        prepared.raw_snapshot_gzip = std::move(gzip);
    }
    prepared.canonical_vector_json = capture.canonical_vector_json;
    prepared.mapping_diagnostics_json = mapping_diagnostics(capture);
    prepared.sim = stored_sim(source_file_kind, capture);
    switch (capture.outcome) {
        case SetupParseOutcome::parse_failed: prepared.parse_status = "parse_failed"; break;
        case SetupParseOutcome::partial: prepared.parse_status = "partial"; break;
        case SetupParseOutcome::exact:
            // An exact parse counts only when the capture names the simulator it is stored under.
            // An exact capture marked lmu from an ibt file is stored as iracing and so drops to
            // partial.
            prepared.parse_status = capture.sim == prepared.sim ? "exact_eligible" : "partial";
            break;
    }
    prepared.exact_eligible = prepared.parse_status == "exact_eligible";
    // The first issue supplies the code whatever the outcome, so even an exact parse can carry
    // one; the general code serves only a failed parse without issues.
    if (!capture.issues.empty()) {
        prepared.parse_error_code = capture.issues.front().code;
    } else if (capture.outcome == SetupParseOutcome::parse_failed) {
        prepared.parse_error_code = "setup_snapshot_parse_failed";
    }
    prepared.current_value_space = capture.value_space == kCurrentSetupValueSpace;
    // The limit is on the compressed bytes, so a long but repetitive text may pass. Exactly
    // 1,048,576 bytes are accepted; one more refuses the whole session, not just its setup.
    if (prepared.raw_snapshot_gzip && prepared.raw_snapshot_gzip->size() > kMaxSetupSnapshotGzipBytes) {
        return std::unexpected(failed("bounded setup snapshot exceeds the 1 MiB compressed storage limit"));
    }
    return prepared;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ProcessedSessionError> bounded_setup_snapshot_gzip(
    const telemetry::SetupRawText& raw) {
    const std::string envelope =
        JsonObjectText()
            .text("format", raw.format == telemetry::SetupTextFormat::iracing_setup_yaml ? "iracing_car_setup_yaml"
                                                                                          : "lmu_car_setup_json")
            .text("content", raw.content)
            .integer("byteLen", static_cast<std::int64_t>(raw.byte_len))
            .finish();
    core::GzipWriter writer;
    if (auto written = writer.write(envelope); !written) {
        return std::unexpected(failed("failed to compress bounded setup snapshot: " + written.error()));
    }
    auto gzip = writer.finish();
    if (!gzip) return std::unexpected(failed("failed to finish bounded setup snapshot compression: " + gzip.error()));
    return std::move(*gzip);
}

std::expected<PreparedSession, ProcessedSessionError> prepare_processed_session(
    telemetry::ProcessedSession session, const std::optional<core::async::Executor>& helpers) {
    if (session.laps.empty()) return std::unexpected(failed("a processed session must contain at least one lap"));

    PreparedSession prepared;
    auto laps = ZV_TRY(prepare_laps(session.laps, session.track_map, session.sample_rate_hz, helpers));
    prepared.laps = std::move(laps);
    if (session.setup_snapshot) {
        auto snapshot = ZV_TRY(prepare_setup_snapshot(*session.setup_snapshot, session.source_file_kind));
        prepared.setup_snapshot = std::move(snapshot);
    }
    // Moved last, because the laps and the setup are read from session above.
    prepared.session = std::move(session);
    return prepared;
}

}  // namespace zv::storage
