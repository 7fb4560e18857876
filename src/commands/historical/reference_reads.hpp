#pragma once

// The reads of reference laps behind their two commands: a page or one lap of
// the laps the account imported, and one lap another driver shared publicly,
// each for an anchor session. A read is admitted only from the main window,
// with a valid request, under its request id in the scoped operation
// registry (which gives it an 8 s budget and its cancel flag), while the
// analysis workspace is available and the account scope is the one the
// front end sent; the registration is released whatever the outcome.

#include "workspace/imported_save_records.hpp"
#include "workspace/scoped_operations.hpp"
#include "commands/historical/historical_gate.hpp"
#include "commands/history/index_host.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "sync/reads/imported_reference.hpp"
#include "sync/service.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/track_context.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zv::commands {

// The imported reference request as the front end sends it: the scope as
// given, checked by the read.
struct ImportedReferenceRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    std::string anchor_session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext expected_track_context;
    sync::ImportedReferenceOperation operation;
};

// Exactly the seven keys; `operation` tagged by "kind": "list" with
// `cursor` (null or {createdAt, lapId}) or "selected" with `lapId`.
std::expected<ImportedReferenceRequest, core::JsonError> read_imported_reference_request(const core::Json& value);

struct PublicReferenceRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    std::string anchor_session_id;
    std::string reference_lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext expected_track_context;
};

std::expected<PublicReferenceRequest, core::JsonError> read_public_reference_request(const core::Json& value);

using ReferenceReadServices = HistoricalServices;

// The list page or the selected lap's read, keys in their fixed order, or
// the failure.
core::async::Task<std::expected<core::Json, telemetry::HostFailureKind>> read_imported_reference(
    ImportedReferenceRequest request, std::string window_label, ReferenceReadServices services);

// The checked resource with the decoded samples, or the failure.
core::async::Task<std::expected<core::Json, telemetry::HostFailureKind>> read_public_reference(
    PublicReferenceRequest request, std::string window_label, ReferenceReadServices services);

}  // namespace zv::commands
