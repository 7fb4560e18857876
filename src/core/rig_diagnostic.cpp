#include "core/rig_diagnostic.hpp"

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::core {

namespace {

constexpr std::size_t kRigRingSize = 256;
constexpr std::chrono::seconds kRigRepeatWindow{60};
// Records of one boundary, reason and simulator written in full per minute.
// Each one a live context (every reset of the source makes a new one) or a
// programme result names is a record of its own that the ring lets through,
// so a source that resets every few frames would otherwise write a line for
// each; a sync cycle's few results still get each step written.
constexpr std::uint32_t kRigKindBudget = 8;

constexpr std::array<std::string_view, 38> kRigReasonTexts{
    "objectiveMet",  "runOpened",     "runClosed",      "completed",     "identityDeferred", "uploadStarted",
    "transportFailure", "invalidPayload", "payloadTooLarge", "ackConfirmed", "ackOrphaned",     "ackUnconfirmed",
    "ackStoreFailed", "parentMissing", "uploadRefused",  "uploadRetry",   "cycleBlocked",  "simulatorResource",
    "observed",      "reset",         "continuityUnknown", "framePortGap", "intervalGap",    "obsolete",
    "sourceMismatch", "activated",   "refused",       "liveUnavailable", "liveBusy",   "notSignedIn",
    "preparationMissing", "phaseMissing", "phaseUnrunnable", "invalidPlan", "invalidOverrides", "storageUnavailable",
    "delivering",    "unavailable",
};

struct RigRing {
    std::mutex mutex;
    std::deque<std::pair<RigDiagnostic, MonotonicTime>> recent;
    log::RepeatedLines kinds{kRigKindBudget, kRigRepeatWindow};
    // The log outputs the two tables describe (log::outputs_generation).
    std::uint64_t outputs = 0;
};

RigRing& rig_ring() {
    static RigRing ring;
    return ring;
}

const auto& rig_log() { return log::logger<"diagnostics">(); }

// The kind the repeat budget counts by: the line's own beginning.
std::string rig_kind(const RigDiagnostic& record) {
    std::string kind("rig diagnostic boundary=");
    kind.append(rig_boundary_text(record.boundary)).append(" reason=").append(rig_reason_text(record.reason));
    return kind.append(" sim=").append(record.sim);
}

struct RigSummary {
    std::string kind;
    std::uint64_t count = 0;
};

// True when the record is to be written: not an equal one of the last minute
// (then it is remembered) and within its kind's budget. `due` gets the kinds
// whose counted records are to be summed up now.
bool admit_rig_record(const RigDiagnostic& record, MonotonicTime now, std::vector<RigSummary>& due) {
    RigRing& ring = rig_ring();
    std::lock_guard lock(ring.mutex);
    if (const std::uint64_t outputs = log::outputs_generation(); outputs != ring.outputs) {
        ring.recent.clear();
        ring.kinds.clear();
        ring.outputs = outputs;
    }
    for (const auto& [seen, at] : ring.recent) {
        if (seen == record && now - at < kRigRepeatWindow) return false;
    }
    ring.recent.emplace_back(record, now);
    if (ring.recent.size() > kRigRingSize) ring.recent.pop_front();
    ring.kinds.take_due(now, [&due](std::string_view kind, std::uint64_t count) {
        due.push_back({std::string(kind), count});
    });
    return ring.kinds.admit(rig_kind(record), now);
}

}  // namespace

std::string_view rig_boundary_text(RigBoundary boundary) {
    switch (boundary) {
    case RigBoundary::engine: return "engine";
    case RigBoundary::objective: return "objective";
    case RigBoundary::sync: return "sync";
    case RigBoundary::divuved: return "divuved";
    case RigBoundary::activation: return "activation";
    case RigBoundary::bridge: return "bridge";
    }
    return "sync";
}

std::string_view rig_reason_text(RigReason reason) { return kRigReasonTexts.at(static_cast<std::size_t>(reason)); }

std::string rig_digest(std::string_view kind, std::string_view value) {
    std::string bytes("divuved-rig-v1");
    bytes.push_back('\0');
    bytes.append(kind);
    bytes.push_back('\0');
    bytes.append(value);
    return sha256_hex(bytes).substr(0, 24);
}

std::string_view rig_sim_label(std::string_view sim) {
    if (sim == "iracing" || sim == "lmu") return sim;
    return "unknown";
}

RigIdentifier rig_identifier(std::string_view kind, std::string_view value) {
    return {std::string(kind), rig_digest(kind, value)};
}

bool emit_rig_diagnostic(const RigDiagnostic& record, const Clock& clock) {
    std::vector<RigSummary> due;
    const bool admitted = admit_rig_record(record, clock.monotonic_now(), due);
    for (const RigSummary& summary : due) log::log_suppressed(rig_log(), summary.kind, summary.count, kRigRepeatWindow);
    if (!admitted) return false;
    std::string ids;
    for (const RigIdentifier& id : record.ids) {
        if (!ids.empty()) ids.push_back(',');
        ids.append(id.kind).push_back(':');
        ids.append(id.digest);
    }
    const auto& logger = rig_log();
    const std::string_view boundary = rig_boundary_text(record.boundary);
    const std::string_view reason = rig_reason_text(record.reason);
    if (record.generation && record.context_revision) {
        log::event(logger, log::Level::info, "rig diagnostic",
                   {{"boundary", boundary},
                    {"reason", reason},
                    {"sim", record.sim},
                    {"ids", ids},
                    {"generation", *record.generation},
                    {"context_revision", *record.context_revision}});
    } else {
        log::event(logger, log::Level::info, "rig diagnostic",
                   {{"boundary", boundary}, {"reason", reason}, {"sim", record.sim}, {"ids", ids}});
    }
    return true;
}

}  // namespace zv::core
