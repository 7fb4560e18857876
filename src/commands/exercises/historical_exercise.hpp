#pragma once

// The historical exercises of the front end, on this computer: preparing an
// exercise (its lap proved by a read, its request kept in the intentions
// journal as "prepared", a nonce that a later execution must present),
// acknowledging a completed one (its journal row removed), and finding the
// dispatched exercise of a lap and zone again. The exercise commands run one
// at a time, through the operation lock of the exercise host; each answers a
// JSON value or the failure object {"error", "outcome"}, whose outcome is
// "notApplied" here since none of them sends anything.

#include "commands/exercises/exercise_evidence.hpp"
#include "commands/historical/historical_gate.hpp"
#include "commands/history/lap_host.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "engineer/engineer_connection.hpp"
#include "telemetry/host_failure.hpp"
#include "workspace/exercise_wire.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zv::commands {

// How long a preparation's nonce lets the exercise be executed.
inline constexpr std::chrono::seconds kExerciseNonceLife{600};

// The nonce of one prepared exercise, for the scope it was issued to.
struct ExerciseNonce {
    core::OwnerScope scope;
    core::MonotonicTime expiry{};
    core::Uuid nonce;
};

// An exercise the exercise service reported completed to this run, with the
// request it was asked for; only such an exercise may be acknowledged.
struct CompletedExercise {
    core::OwnerScope scope;
    workspace::ExerciseWireRequest request;
};

// Shared by the exercise commands, one per process; both maps live in
// memory only and are empty after a start.
class ExerciseHost {
public:
    // The journal's folder, or why the journal is not available.
    ExerciseHost(std::expected<std::filesystem::path, telemetry::HostFailureKind> journal, const core::Clock& clock)
        : journal_(std::move(journal)), clock_(&clock) {}

    const std::expected<std::filesystem::path, telemetry::HostFailureKind>& journal() const { return journal_; }
    const core::Clock& clock() const { return *clock_; }

    // Nonces by operation id.
    std::mutex nonce_mutex;
    std::unordered_map<core::Uuid, ExerciseNonce> nonces;
    // Completed exercises by operation id; taken before `nonce_mutex` when
    // both are held.
    std::mutex completed_mutex;
    std::unordered_map<core::Uuid, CompletedExercise> completed;

private:
    friend std::shared_ptr<void> try_lock_exercise_operations(const std::shared_ptr<ExerciseHost>& host);

    std::expected<std::filesystem::path, telemetry::HostFailureKind> journal_;
    const core::Clock* clock_;
    std::atomic<bool> operation_held_{false};
};

// The operation lock, tried once: null while another exercise command holds
// it; released when the last copy of the handle goes.
std::shared_ptr<void> try_lock_exercise_operations(const std::shared_ptr<ExerciseHost>& host);

// What the exercise commands reach: the historical frame's services, the lap
// reads, the exercise host and the remote engineer connection (used by the
// execution and the status; its clock must be the scoped registry's).
struct ExerciseServices {
    HistoricalServices historical;
    LapReadServices laps;
    std::shared_ptr<ExerciseHost> exercise;
    engineer::EngineerConnection engineer = {};
};

// The request of the acknowledgement (and of the execution and status, which
// add the nonce): every key required, nothing else.
struct HistoricalExerciseRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
};

std::expected<HistoricalExerciseRequest, core::JsonError> read_historical_exercise_request(const core::Json& value);
// The four keys of a record already read against its shape (the execution's adds the nonce).
std::expected<HistoricalExerciseRequest, core::JsonError> read_historical_exercise_fields(const core::Record& record);

// The reply or the failure object.
using ExerciseCommandReply = std::expected<core::Json, core::Json>;

// {schemaVersion, contract, scope, operationId, mode: "create" | "status",
// nonce (null in mode "status"), wire}. Preparing the same exercise again
// answers the kept one with its current nonce; a lap and zone already
// dispatched answer that exercise in mode "status". A kept preparation whose
// nonce has lapsed is removed and answered "deadline".
core::async::Task<ExerciseCommandReply> prepare_historical_exercise(PrepareHistoricalExerciseRequest request,
                                                                    std::string window_label,
                                                                    ExerciseServices services);

// Null once the completed exercise's journal row and its entries are gone.
core::async::Task<ExerciseCommandReply> ack_historical_exercise(HistoricalExerciseRequest request,
                                                                std::string window_label, ExerciseServices services);

// The dispatched exercise of the selected lap and zone in the prepared form
// (mode "status"), or null; nothing changes.
core::async::Task<ExerciseCommandReply> get_historical_exercise_pending(PrepareHistoricalExerciseRequest request,
                                                                        std::string window_label,
                                                                        ExerciseServices services);

}  // namespace zv::commands
