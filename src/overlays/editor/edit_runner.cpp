#include "overlays/editor/edit_runner.hpp"

#include <limits>
#include <thread>

#include "core/async_impl.hpp"
#include "core/try.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;
using StateAnswer = std::expected<OverlayEditState, Refusal>;

// What an operation captured when it started; shared with its task, which
// may outlive the caller.
struct OperationFrame {
    std::shared_ptr<OverlayEditorHost> host;
    EditOperationServices services;
    EditOperationJob job;
    bool begin = false;
    core::MonotonicTime deadline;
    std::uint64_t generation = 0;
    std::uint64_t overlay_state = 0;
    PlacementFrame frame;
    EditOperationToken token;
};

bool still_valid(const OperationFrame& op) {
    if (op.token->load(std::memory_order_acquire)) return false;
    if (op.host->generation.load(std::memory_order_acquire) != op.generation) return false;
    if (op.host->clock().monotonic_now() >= op.deadline) return false;
    if (op.services.overlay_state->load(std::memory_order_acquire) != op.overlay_state) return false;
    const std::optional<PlacementFrame> now = op.services.frames();
    return now && same_live_session(*now, op.frame);
}

Refusal invalid_reason(OperationFrame& op, bool after_job) {
    if (op.token->load(std::memory_order_acquire)) {
        const std::scoped_lock lock(op.host->end_reason_lock);
        return op.host->last_end_reason.value_or(Refusal::Cancelled);
    }
    if (after_job) return Refusal::ContextLost;
    return op.host->clock().monotonic_now() < op.deadline ? Refusal::ContextLost : Refusal::Deadline;
}

// Still valid, and the placement context now is the draft's.
bool context_unchanged(const OperationFrame& op, const OverlayEditContext& bound) {
    if (!still_valid(op)) return false;
    const std::optional<PlacementFrame> frame = op.services.frames();
    if (!frame) return false;
    const DesktopWindowId editor = op.host->editor_window.load(std::memory_order_acquire);
    const auto now = check_placement_context(*frame, op.services.frames,
                                             op.services.overlay_state->load(std::memory_order_acquire), &bound,
                                             editor != 0 ? std::optional(editor) : std::nullopt,
                                             *op.services.observer);
    return now && same_edit_context(*now, bound);
}

// Gives the gate back and forgets the operation whatever way the task ends.
struct OperationEnd {
    OperationFrame& op;
    ~OperationEnd() {
        if (op.begin) op.host->waiting.store(false, std::memory_order_release);
        {
            const std::scoped_lock lock(op.host->operation_lock);
            if (op.host->operation == op.token) op.host->operation.reset();
        }
        op.host->operation_gate.release();
    }
};

std::optional<Refusal> run_job(OperationFrame& op, EditorEditSlot& slot, const OverlayEditContext& context,
                               const readout::SceneSettings& document) {
    return std::visit(
        [&](const auto& job) -> std::optional<Refusal> {
            using J = std::decay_t<decltype(job)>;
            if constexpr (std::is_same_v<J, BeginOperation>) {
                return begin_edit(*op.host, slot, context, document, job.request, job.presentation);
            } else if constexpr (std::is_same_v<J, UpdateRequest>) {
                return update_edit(slot, job);
            } else if constexpr (std::is_same_v<J, UndoOperation>) {
                return undo_edit(slot, job.request);
            } else {
                const OverlayEditContext bound = slot.edit ? slot.edit->context : context;
                return commit_edit(slot, job.request, context, *op.services.scenes,
                                   [&] { return context_unchanged(op, bound); });
            }
        },
        op.job);
}

StateAnswer run_task(OperationFrame& op) {
    const OperationEnd end{op};
    OverlayEditorHost& host = *op.host;
    const PlacementServices placement = op.services.placement();
    if (op.begin) host.waiting.store(true, std::memory_order_release);

    std::expected<OverlayEditContext, Refusal> context = std::unexpected(Refusal::Unavailable);
    StateAnswer answer = std::unexpected(Refusal::Unavailable);
    for (;;) {
        if (!still_valid(op)) return std::unexpected(invalid_reason(op, false));
        context = take_placement_context(host, placement);
        if (context || !op.begin || context.error() != Refusal::ViewportUnavailable) break;
        // A begin waits for the game's window to come to the front.
        std::this_thread::sleep_for(kBeginPollInterval);
    }
    if (!context) return std::unexpected(context.error());
    const auto document = ZV_TRY(read_scene_document_for_placement(*op.services.scenes));

    {
        auto slot = host.try_lock_slot();
        if (!slot || host.slot_poisoned()) return std::unexpected(Refusal::Busy);
        if (op.begin && host.active_generation.load(std::memory_order_acquire) != op.generation) (*slot)->edit.reset();
        const OverlayEditState state =
            build_overlay_edit_state(**slot, document, context, monotonic_instant(host.clock().monotonic_now()));
        if (state.reason) return std::unexpected(*state.reason);
        if ((*slot)->edit && !context_unchanged(op, (*slot)->edit->context)) {
            (*slot)->edit.reset();
            return std::unexpected(Refusal::ContextLost);
        }
        if (const auto refused = run_job(op, **slot, *context, document)) return std::unexpected(*refused);
        if (!still_valid(op)) {
            (*slot)->edit.reset();
            return std::unexpected(invalid_reason(op, true));
        }
        if (op.begin) {
            std::unique_lock id_lock(host.edit_id_lock, std::try_to_lock);
            if (!id_lock) {
                (*slot)->edit.reset();
                return std::unexpected(Refusal::Busy);
            }
            if (op.generation == std::numeric_limits<std::uint64_t>::max()) {
                (*slot)->edit.reset();
                return std::unexpected(Refusal::Unavailable);
            }
            std::uint64_t expected = op.generation;
            if (!host.generation.compare_exchange_strong(expected, op.generation + 1, std::memory_order_acq_rel)) {
                // Another placement began or ended meanwhile.
                (*slot)->edit.reset();
                return std::unexpected(invalid_reason(op, true));
            }
            host.active_generation.store(op.generation + 1, std::memory_order_release);
            {
                const std::scoped_lock lock(host.end_reason_lock);
                host.last_end_reason.reset();
            }
            host.placement_edit_id = (*slot)->edit->edit_id;
        }
        // Read before the draft lock is let go: the watcher a begin wakes takes it
        // at once, and a read that found it taken answered "busy" for a placement
        // already made (the shortcut then took its next press for a save).
        const auto now = read_scene_document_for_placement(*op.services.scenes);
        answer = now ? StateAnswer(read_overlay_edit_state_held(host, **slot, *now,
                                                                op.token->load(std::memory_order_acquire), placement))
                     : std::unexpected(now.error());
    }
    if (op.begin) host.placement_began();
    return answer;
}

}  // namespace

core::async::Task<std::expected<OverlayEditState, OverlayEditRefusal>> run_overlay_edit_operation(
    std::shared_ptr<OverlayEditorHost> host, EditOperationServices services, EditOperationJob job,
    std::string window_label, core::async::Executor blocking) {
    const bool begin = std::holds_alternative<BeginOperation>(job);
    if (begin) {
        if (window_label != kMainWindowLabel) co_return std::unexpected(Refusal::PermissionDenied);
    } else if (const auto refused = check_edit_caller(*host, window_label)) {
        co_return std::unexpected(*refused);
    }
    const auto limit = begin ? kBeginDeadline : kEditDeadline;
    auto op = std::make_shared<OperationFrame>();
    op->host = host;
    op->begin = begin;
    op->deadline = host->clock().monotonic_now() + limit;
    op->overlay_state = services.overlay_state->load(std::memory_order_acquire);
    op->generation = host->generation.load(std::memory_order_acquire);
    const std::optional<PlacementFrame> frame = services.frames();
    if (!frame) co_return std::unexpected(Refusal::SourceInactive);
    op->frame = *frame;
    op->services = std::move(services);
    op->job = std::move(job);
    if (!host->operation_gate.try_acquire()) co_return std::unexpected(Refusal::Busy);
    op->token = std::make_shared<std::atomic<bool>>(false);
    {
        // Waited for, not tried: the gate already keeps a second operation out,
        // and every holder of this lock only reads or swaps the token. A try
        // refused a begin whenever the front end's state poll was looking.
        const std::scoped_lock lock(host->operation_lock);
        if (host->operation) host->operation->store(true, std::memory_order_release);
        host->operation = op->token;
    }
    std::optional<StateAnswer> answer;
    bool failed = false;
    try {
        // The job and the wait are named apart from the co_await: g++ 12 may
        // destroy a coroutine call's temporary arguments twice inside one,
        // which here released the operation under the task still using it.
        auto job = [op] { return run_task(*op); };
        auto within = core::async::blocking_within(blocking, limit, std::move(job));
        answer = co_await std::move(within);
    } catch (...) {
        failed = true;
    }
    // A task still running stops at its next check.
    op->token->store(true, std::memory_order_release);
    if (failed) co_return std::unexpected(Refusal::Unavailable);
    if (!answer) co_return std::unexpected(Refusal::Deadline);
    co_return std::move(*answer);
}

}  // namespace zv::overlays
