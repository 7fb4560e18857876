#include "core/operation_batch.hpp"

#include "core/admission_gate.hpp"

#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

namespace zv::core {

namespace {

async::Task<void> run_batch_item(std::function<async::Task<void>(std::string)> job, std::string item,
                                 async::Permit permit) {
    (void)permit;  // held until the job ends, however it ends
    co_await job(std::move(item));
}

// The operation's own pause: the phase says "paused" while the runner waits.
async::Task<bool> hold_while_operation_paused(const OperationHandle& operation) {
    if (!operation->paused()) co_return true;
    operation->set_phase(OperationPhase::paused);
    co_return co_await wait_while_operation_paused(operation);
}

}  // namespace

async::Task<void> run_operation_batch(OperationHandle operation, std::vector<std::string> items, std::size_t limit,
                                      std::function<async::Task<void>(std::string item)> job,
                                      OperationBatchRules rules) {
    const auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<async::AdmissionGate>(executor, limit);
    for (std::string& item : items) {
        if (operation->cancelled()) break;
        co_await gate->acquire();
        async::Permit permit(gate);
        // False: cancelled while held; the permit goes back with `permit`.
        bool go_on = false;
        if (rules.hold) {
            go_on = co_await rules.hold(operation);
        } else {
            go_on = co_await hold_while_operation_paused(operation);
        }
        if (!go_on) break;
        operation->set_phase(OperationPhase::processing);
        if (operation->cancelled()) break;
        async::spawn(executor, "operation batch item", run_batch_item(job, std::move(item), std::move(permit)));
    }

    // Every started job holds a permit until it ends: having all of them back
    // means every job has ended.
    for (std::size_t i = 0; i < limit; ++i) co_await gate->acquire();

    if (operation->cancelled()) {
        operation->set_phase(OperationPhase::cancelled);
    } else if (rules.complete_when_done) {
        operation->set_phase(OperationPhase::complete);
    }
}

}  // namespace zv::core
