/*
 * Reads, swaps and acts on the programme held in the analysis kernel's state. Each path asks
 * live_kernel for a running kernel, answers none without one, and then works on the slot under the
 * kernel's mutex. The snapshot reads the car location before that lock and the hold prompt after
 * it. A swap closes the old programme, gathers what closed, seeds the new engine and installs it.
 */
#include "observation/live_programme.hpp"

#include <mutex>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_engine_step.hpp"

namespace zv::observation {

namespace {

std::shared_ptr<kernel::AnalysisKernel> live_kernel(const LiveService& service) {
    if (service.quitting() || !service.analysis()) return nullptr;
    std::shared_ptr<kernel::AnalysisKernel> kernel = service.analysis()->kernel();
    if (!kernel || kernel->stopped()) return nullptr;
    return kernel;
}

}  // namespace

std::optional<LiveProgrammeSnapshot> live_programme_snapshot(LiveService& service) {
    if (!live_kernel(service)) return std::nullopt;
    LiveProgrammeSnapshot snapshot{.view = std::nullopt, .stage_laps = {}, .location = read_car_location(&service)};
    // Looked up again because the location read may have waited, and the service may have begun to
    // quit meanwhile.
    const std::shared_ptr<kernel::AnalysisKernel> kernel = live_kernel(service);
    if (!kernel) return std::nullopt;
    {
        const std::scoped_lock lock(kernel->mutex());
        const std::optional<kernel::ProgrammeRunState>& programme = kernel->state().programme;
        // Without a programme the answer still carries the location. It must leave here, as the
        // hold line below writes through the view.
        if (!programme) return snapshot;
        const programme_model::ProgrammeEngine& engine = programme->engine;
        snapshot.view = programme_model::build_programme_objective_view(engine);
        for (std::size_t i = 0; i < engine.stints.size(); ++i) {
            // Stages without a summary are skipped but the others keep their number: with
            // summaries for the first and third, the positions are 0 and 2.
            if (engine.stints[i].summary) snapshot.stage_laps.emplace_back(static_cast<std::uint8_t>(i), *engine.stints[i].summary);
        }
    }
    // The listener's lock, taken once the kernel's is let go.
    snapshot.view->hold = kernel->hold_prompt()->prompt();
    return snapshot;
}

std::optional<std::vector<programme_model::ClosedStintRecord>> replace_live_programme(
    LiveService& service, std::optional<programme_model::ProgrammeEngine> engine) {
    return swap_live_programme(service, std::move(engine), {});
}

std::optional<std::vector<programme_model::ClosedStintRecord>> swap_live_programme(
    LiveService& service, std::optional<programme_model::ProgrammeEngine> engine, const ProgrammeSeed& seed) {
    const std::shared_ptr<kernel::AnalysisKernel> kernel = live_kernel(service);
    if (!kernel) return std::nullopt;

    const std::scoped_lock lock(kernel->mutex());
    kernel::KernelState& state = kernel->state();
    std::vector<programme_model::ClosedStintRecord> closed;
    if (state.programme) {
        // The run being driven closes now; the stint it closes is the answer.
        const programme_model::ProgrammeEngine& old = state.programme->engine;
        // Noted before the flush, which closes the run. `old` refers to the engine itself, so the
        // loop below sees its events as the flush left them. With run 4 open, a closed stint of
        // run 4 is answered and one of run 3 is not; with no run open, nothing matches.
        const std::optional<std::uint32_t> open_run = old.run ? std::optional(old.run->run) : std::nullopt;
        kernel::flush_pending_evaluation(*state.programme, programme_model::CloseReason::deactivated);
        for (const programme_model::ProgrammeEvent& event : old.events) {
            const auto* stint = std::get_if<programme_model::StintClosedEvent>(&event);
            if (stint != nullptr && open_run == stint->record.run) closed.push_back(stint->record);
        }
    }
    std::optional<kernel::ProgrammeRunState> next;
    if (engine) {
        // The seed needs the closed stints and must change the engine before it is moved away. An
        // empty seed, as replace_live_programme passes, is skipped.
        if (seed) seed(*engine, closed);
        next = kernel::programme_run_state(std::move(*engine));
    }
    kernel::replace_programme_run(state, std::move(next));
    return closed;
}

std::optional<bool> act_on_live_programme(LiveService& service, kernel::StageAction action) {
    const std::shared_ptr<kernel::AnalysisKernel> kernel = live_kernel(service);
    if (!kernel) return std::nullopt;
    const std::scoped_lock lock(kernel->mutex());
    kernel::KernelState& state = kernel->state();
    if (!state.programme) return false;
    const bool changed = kernel::act_on_programme_run(*state.programme, action);
    // Runs whether or not the action changed anything.
    kernel::drain_closed_programme_runs(state);
    return changed;
}

}  // namespace zv::observation
