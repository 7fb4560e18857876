#pragma once

// Rig diagnostics: short records of what happened to a programme run on its
// way through the engine and up to the cloud, written to the log with hashed
// identifiers only (no session, run or result id in clear). An equal record
// written less than a minute ago is not written again, and of the records of
// one boundary, reason and simulator only the first 8 of a minute are: the
// rest are counted into one summary line.

#include "core/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

enum class RigBoundary : std::uint8_t { engine, objective, sync, divuved, activation, bridge };

enum class RigReason : std::uint8_t {
    objective_met,
    run_opened,
    run_closed,
    completed,
    identity_deferred,
    upload_started,
    transport_failure,
    invalid_payload,
    payload_too_large,
    ack_confirmed,
    ack_orphaned,
    ack_unconfirmed,
    ack_store_failed,
    parent_missing,
    upload_refused,
    upload_retry,
    cycle_blocked,
    simulator_resource,
    // Where the live kernel's frames stand against their source.
    observed,
    reset,
    continuity_unknown,
    frame_port_gap,
    interval_gap,
    obsolete,
    source_mismatch,
    // How a programme activation ended.
    activated,
    refused,
    live_unavailable,
    live_busy,
    not_signed_in,
    preparation_missing,
    phase_missing,
    phase_unrunnable,
    invalid_plan,
    invalid_overrides,
    storage_unavailable,
    // Whether the overlay bridge hands its frames on.
    delivering,
    unavailable,
};

// "engine", "objective", "sync", "divuved", "activation", "bridge".
std::string_view rig_boundary_text(RigBoundary boundary);
// The camelCase name: "objectiveMet", "uploadStarted", ...
std::string_view rig_reason_text(RigReason reason);

struct RigIdentifier {
    std::string kind;
    std::string digest;  // rig_digest(kind, value)

    friend bool operator==(const RigIdentifier&, const RigIdentifier&) = default;
};

struct RigDiagnostic {
    RigBoundary boundary = RigBoundary::sync;
    RigReason reason = RigReason::upload_started;
    std::string sim;  // a rig_sim_label
    std::vector<RigIdentifier> ids;
    // The live context the record belongs to, when it belongs to one.
    std::optional<std::uint64_t> generation;
    std::optional<std::uint64_t> context_revision;

    friend bool operator==(const RigDiagnostic&, const RigDiagnostic&) = default;
};

// SHA-256 over "divuved-rig-v1", NUL, the kind, NUL, the value: its first 24
// lower-case hex digits.
std::string rig_digest(std::string_view kind, std::string_view value);
// "iracing" and "lmu" as they are, anything else "unknown".
std::string_view rig_sim_label(std::string_view sim);
// The identifier of `kind` over `value`.
RigIdentifier rig_identifier(std::string_view kind, std::string_view value);

// Logs the record as the event "rig diagnostic" unless an equal record was
// logged within the last 60 s (of the 256 most recent ones) or 8 of its
// boundary, reason and simulator were in the minute since the first of them;
// whether it did. Those left out are counted, and once the minute is over the
// next record emitted writes "repeated log lines suppressed" with their count
// first. New log outputs (log::init) start both tables over.
bool emit_rig_diagnostic(const RigDiagnostic& record, const Clock& clock);

}  // namespace zv::core
