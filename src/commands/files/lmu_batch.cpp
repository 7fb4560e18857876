/*
 * Runs a batch of LMU files as one operation that can be paused, resumed and cancelled, and sends
 * its progress as events. run_lmu_batch owns the course of the batch: start delay, first phase,
 * the files through run_operation_batch, a last event, and after a linger the removal from the
 * registry. Each file goes through process_lmu_batch_file, which records its outcome on the shared
 * operation. Pause and resume come from outside, find that operation by id in the registry and
 * change it while the batch runs.
 */
#include "commands/files/lmu_batch.hpp"

#include "core/operation_batch.hpp"
#include "core/log_fmt.hpp"
#include "files/processing_activity.hpp"
#include "lmu/processing_run.hpp"
#include "storage/recordings/file_registry.hpp"
#include "files/file_events.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDelay = 100ms;

using core::log::logger;

// The phase is set before the event goes out, so the event already carries the new one.
void set_phase(const LmuBatchServices& services, core::OperationState& operation, core::OperationPhase phase) {
    operation.set_phase(phase);
    emit_lmu_progress(services.app, operation);
}

// These phases are final: pausing and resuming check this first, so that an ended operation
// lingering in the registry is not brought back to life.
bool finished(core::OperationPhase phase) {
    return phase == core::OperationPhase::complete || phase == core::OperationPhase::cancelled ||
           phase == core::OperationPhase::failed;
}

}  // namespace

void emit_lmu_progress(const files::EventEmitter& app, const core::OperationState& operation) {
    files::emit_operation_progress(app, kLmuProgressEvent, operation);
}

core::async::Task<void> process_lmu_batch_file(LmuBatchServices services, core::OperationHandle operation,
                                               std::string file_id) {
    // The id stands in as the display name when the row is missing or cannot be read; a failed
    // lookup does not stop the file, and processing reports its own error.
    std::string item = file_id;
    {
        // The lock is confined to this block and so is free again before the processing starts,
        // which gets the same services and may need the database for long.
        auto lock = co_await services.files.job.database.lock_async();
        auto row = storage::get_lmu_file_by_id(*lock, file_id);
        if (row && *row) item = (*row)->file_name;
    }
    operation->set_current_item(item);
    emit_lmu_progress(services.app, *operation);

    auto outcome = co_await lmu::run_lmu_file_processing(file_id, services.app, services.files);
    if (outcome) {
        operation->add_completed();
        operation->add_laps_found(outcome->laps_processed);
        // The id and name are moved away here, so nothing after the result may use them.
        operation->push_result({.item_id = std::move(file_id),
                                .item_name = std::move(item),
                                .succeeded = true,
                                .laps_processed = outcome->laps_processed,
                                .error = std::nullopt});
    } else {
        operation->add_failed();
        // Must come before the result below, which moves the same error text away.
        operation->push_error(outcome.error());
        operation->push_result({.item_id = std::move(file_id),
                                .item_name = std::move(item),
                                .succeeded = false,
                                .laps_processed = 0,
                                .error = std::move(outcome.error())});
    }
    emit_lmu_progress(services.app, *operation);
}

// Takes its arguments by value because the coroutine outlives the call that starts it; the handle
// keeps the operation alive even after the registry drops it.
core::async::Task<void> run_lmu_batch(LmuBatchServices services, std::vector<std::string> file_ids,
                                      core::OperationHandle operation) {
    // Optional so that the guard exists only when an activity service is there, and so that it can
    // be given up before the function ends.
    std::optional<files::ProcessingActivityGuard> activity;
    if (services.files.activity) {
        activity.emplace(files::enter_processing_activity(services.files.activity, files::ProcessingSource::lmu_manual));
    }
    logger<"commands::lmu">()->info("LMU batch {} started with {} file(s)", operation->operation_id(), file_ids.size());

    co_await services.wait(kStartDelay);
    // The operation may have been paused or cancelled during the delay, so the first phase is read
    // from it. Cancelled is tested first and wins when both hold.
    set_phase(services, *operation,
              operation->cancelled() ? core::OperationPhase::cancelled
              : operation->paused()  ? core::OperationPhase::paused
                                     : core::OperationPhase::processing);

    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such a closure twice.
    std::function<core::async::Task<void>(std::string)> job = [services, operation](std::string file_id) {
        return process_lmu_batch_file(services, operation, std::move(file_id));
    };
    // Returns once the batch is through; kLmuBatchAdmissions is handed over as the limit on
    // admitted files.
    co_await core::run_operation_batch(operation, std::move(file_ids), kLmuBatchAdmissions, std::move(job));
    operation->set_current_item(std::nullopt);
    emit_lmu_progress(services.app, *operation);
    // Ended before the linger, or processing would still count as active while the batch only
    // waits to be removed.
    activity.reset();
    logger<"commands::lmu">()->info("LMU batch {} ended: {} processed, {} failed", operation->operation_id(), operation->completed(),
                   operation->failed());
    // Keeps the finished operation in the registry for a while, so that its results can still be
    // looked up by id.
    co_await services.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kLmuFinishedOperationLinger));
    if (services.registry) services.registry->remove_operation(operation->operation_id());
}

// Answers false, without sending an event, when there is no registry, the id is unknown, the batch
// has ended or the registry refuses.
bool pause_lmu_batch(const LmuBatchServices& services, std::string_view operation_id) {
    if (!services.registry) return false;
    const auto operation = services.registry->get_operation(operation_id);
    if (!operation || finished(operation->phase())) return false;
    // The registry's pause comes before the phase, so that "paused" is announced only when it took
    // hold.
    if (!services.registry->pause_operation_by_id(operation_id)) return false;
    set_phase(services, *operation, core::OperationPhase::paused);
    return true;
}

bool resume_lmu_batch(const LmuBatchServices& services, std::string_view operation_id) {
    if (!services.registry) return false;
    const auto operation = services.registry->get_operation(operation_id);
    // Only an operation that is paused right now can resume; a second resume in a row ends here
    // with false and sends no further event.
    if (!operation || !operation->paused() || finished(operation->phase())) return false;
    if (!services.registry->resume_operation_by_id(operation_id)) return false;
    set_phase(services, *operation, core::OperationPhase::processing);
    return true;
}

}  // namespace zv::commands
