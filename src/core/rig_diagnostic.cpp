#include "core/rig_diagnostic.hpp"

#include "core/hash.hpp"
#include "core/log.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace zv::core {

namespace {

constexpr std::size_t kRigRingSize = 256;
constexpr std::chrono::seconds kRigRepeatWindow{60};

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
};

RigRing& rig_ring() {
    static RigRing ring;
    return ring;
}

// True when the record is new enough to write; then it is remembered.
bool admit_rig_record(const RigDiagnostic& record, MonotonicTime now) {
    RigRing& ring = rig_ring();
    std::lock_guard lock(ring.mutex);
    for (const auto& [seen, at] : ring.recent) {
        if (seen == record && now - at < kRigRepeatWindow) return false;
    }
    ring.recent.emplace_back(record, now);
    if (ring.recent.size() > kRigRingSize) ring.recent.pop_front();
    return true;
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
    if (!admit_rig_record(record, clock.monotonic_now())) return false;
    std::string ids;
    for (const RigIdentifier& id : record.ids) {
        if (!ids.empty()) ids.push_back(',');
        ids.append(id.kind).push_back(':');
        ids.append(id.digest);
    }
    const auto logger = log::target("diagnostics");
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
