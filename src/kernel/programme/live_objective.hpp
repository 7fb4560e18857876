#pragma once

// The live objective: one pace target on a stretch of the lap, judged over the
// laps the kernel retains for the current live context. It freezes one
// retained lap as its reference and asks that, over the last N eligible laps
// after it, the time over the stretch stays within a given delta of the
// reference's. It belongs to one account epoch and one live context and is
// dropped (raising the objective revision) by the first command that sees
// another. Writers name the revision they read; nothing is merged.
//
// The work of the three commands (get, set, clear) is one function that runs
// on the caller's blocking thread under a budget: three reads of the live
// status around the kernel read, the store change under the host lock, and the
// read model built outside it from a copy.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/live_blocks.hpp"
#include "kernel/live_reads.hpp"
#include "kernel/programme/objective_types.hpp"
#include "kernel/scoring/window_checks.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "live/publisher.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::kernel {

std::string_view objective_reason_text(ObjectiveReason reason);

// The commands' own refusals, answered as bare texts.
enum class ObjectiveCommandError : std::uint8_t {
    permission_denied = 17,
    busy = 18,
    scope_changed = 19,
    revision_changed = 20,
    inactive = 21,
    invalid_configuration = 22,
    reference_missing = 23,
};

std::string_view objective_command_error_text(ObjectiveCommandError error);

// A reason is a rejected request ({"rejected": text}); an error its bare text.
using ObjectiveFailure = std::variant<ObjectiveReason, ObjectiveCommandError>;
core::Json objective_failure_json(const ObjectiveFailure& failure);

// ---- requests ----

// The "live" kind of evidence reference, read after the caller dispatched on
// "kind": "sim", "generation", "contextRevision" and "snapshotRevision" are
// required, "lapOrdinal" and "segmentId" may be missing or null.
std::expected<EvidenceRef, core::JsonError> read_live_evidence_ref(const core::Json& value);

struct ObjectiveSetRequest {
    std::uint64_t expected_account_epoch = 0;
    std::uint64_t expected_objective_revision = 0;
    // None for a reference of another kind than "live", which no retained lap can match.
    std::optional<EvidenceRef> reference;
    std::string input_digest;
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    double max_delta_seconds = 0.0;
    std::uint64_t required_observations = 0;
    ObjectivePopulation population = ObjectivePopulation::officially_valid;
    ObjectiveCompatibility compatibility = ObjectiveCompatibility::canonical_exact;
};

struct ObjectiveClearRequest {
    std::uint64_t expected_account_epoch = 0;
    std::uint64_t expected_objective_revision = 0;
};

// Strict: object or array form; missing, duplicate or unknown keys are refused.
std::expected<ObjectiveSetRequest, core::JsonError> read_objective_set_request(const core::Json& value);
std::expected<ObjectiveClearRequest, core::JsonError> read_objective_clear_request(const core::Json& value);

// ---- the store ----

struct ObjectiveStore {
    std::uint64_t revision = 0;
    std::optional<LiveObjective> objective;
};

// The one objective store of the process and its admission permit.
class ObjectiveHost {
public:
    // `account_epoch` answers the signed-in account's current epoch (0 without an account).
    explicit ObjectiveHost(std::function<std::uint64_t()> account_epoch = {}) : account_epoch_(std::move(account_epoch)) {}

    std::uint64_t account_epoch() const { return account_epoch_ ? account_epoch_() : 0; }

    // One permit, taken without waiting.
    bool try_admit() { return !admitted_.exchange(true, std::memory_order_acq_rel); }
    void release_admission() { admitted_.store(false, std::memory_order_release); }

    core::async::Mutex<ObjectiveStore>& store() { return store_; }

private:
    std::function<std::uint64_t()> account_epoch_;
    std::atomic<bool> admitted_{false};
    core::async::Mutex<ObjectiveStore> store_;
};

// Drops an objective kept for another account epoch or live context, or
// while live observation is off, advancing the store's revision and the
// analysis host's; false when the revision can no longer advance. The
// overlay frames call it under the store's lock, as the commands do.
bool drop_objective_out_of_scope(ObjectiveStore& store, const live::LiveStatusDto& status,
                                 std::uint64_t account_epoch, AnalysisHostState* host_state);

// ---- the work ----

struct GetLiveObjective {};
using ObjectiveOperation = std::variant<GetLiveObjective, ObjectiveSetRequest, ObjectiveClearRequest>;

// What the work reaches: the live status (none when none is published), the
// kernel, the current account epoch and the analysis host state whose
// revision every change of the store advances.
struct ObjectiveInputs {
    std::function<std::optional<live::LiveStatusDto>()> read_status;
    AnalysisKernel* kernel = nullptr;
    std::function<std::uint64_t()> account_epoch;
    AnalysisHostState* host_state = nullptr;
};

// The reply JSON of the three commands, or the refusal.
std::expected<core::Json, ObjectiveFailure> run_live_objective_work(ObjectiveHost& host, const ObjectiveInputs& inputs,
                                                                    const ObjectiveOperation& operation,
                                                                    const telemetry::ReadBudget& budget);

}  // namespace zv::kernel
