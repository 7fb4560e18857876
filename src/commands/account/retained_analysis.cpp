/*
 * Removes retained analysis on the blocking pool, either for one session or for everything in the
 * cache. Both public functions return at once without a cache state; otherwise they build a time
 * budget, copy it into a job and await that job through run_cache_job. They part ways on failure:
 * the purge logs it and carries on, the cleanup returns it to its caller.
 */
#include "commands/account/retained_analysis.hpp"

#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "telemetry/read_budget.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>
#include <vector>

namespace zv::commands {

namespace {

using core::log::logger;
namespace cache = history::persistent_cache;

telemetry::ReadBudget retained_analysis_budget(const core::Clock& clock, core::MonotonicTime deadline) {
    // The limit is a fixed point in time, so waiting for a free worker uses it up too. A deadline
    // 4 seconds away stays as it is, one 30 seconds away is cut to 10. The budget keeps only the
    // clock's address, so the clock must outlive the job.
    const core::MonotonicTime limit =
        clock.monotonic_now() + std::chrono::duration_cast<core::MonotonicTime::duration>(kRetainedAnalysisJobLimit);
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::min(deadline, limit), .clock = &clock};
}

// Runs `job` on the blocking pool; `worker_unavailable` when it ended by
// throwing instead of answering.
template <class Job>
core::async::Task<std::expected<void, std::string>> run_cache_job(core::async::Executor blocking, Job job,
                                                                  std::string_view worker_unavailable) {
    std::expected<void, std::string> outcome = std::unexpected(std::string(worker_unavailable));
    try {
        // An error the job returns keeps its own text; only an exception is replaced by the worker
        // text.
        outcome = co_await core::async::run_blocking(std::move(blocking), std::move(job));
    } catch (...) {
        outcome = std::unexpected(std::string(worker_unavailable));
    }
    co_return outcome;
}

}  // namespace

core::async::Task<void> purge_retained_analysis_for_reprocess(std::shared_ptr<cache::AnalysisCacheState> state,
                                                              core::async::Executor blocking, const core::Clock& clock,
                                                              std::optional<core::Uuid> session,
                                                              std::string_view phase) {
    // This check also guards the dereference of the session id in the job's capture.
    if (!session || !state) co_return;
    const telemetry::ReadBudget budget = retained_analysis_budget(clock, core::MonotonicTime::max());
    // Capturing the shared pointer by value keeps the cache state alive while the job runs.
    auto job = [state, budget, id = *session]() {
        const std::vector<core::Uuid> sessions{id};
        return cache::purge_retained_analysis(*state, sessions, budget);
    };
    const auto purged = co_await run_cache_job(std::move(blocking), std::move(job), cache::kPurgeWorkerUnavailable);
    if (!purged) {
        logger<"commands::recovery">()->warn("[cmd:reprocess] Retained analysis purge ({}) skipped: {}", phase,
                                             purged.error());
    }
}

core::async::Task<std::expected<void, std::string>> cleanup_retained_analysis_for_reset(
    std::shared_ptr<cache::AnalysisCacheState> state, core::async::Executor blocking, const core::Clock& clock,
    core::MonotonicTime deadline) {
    // Having no cache counts as success, as there is nothing to clean.
    if (!state) co_return std::expected<void, std::string>{};
    const telemetry::ReadBudget budget = retained_analysis_budget(clock, deadline);
    auto job = [state, budget]() { return cache::cleanup_retained_analysis(*state, budget); };
    // The cancel below has to stay after this await; earlier, it would stop the very cleanup being
    // waited for.
    auto cleaned = co_await run_cache_job(std::move(blocking), std::move(job), cache::kCleanupWorkerUnavailable);
    // Whatever the job still does stops at its next budget check.
    budget.cancel.cancel();
    co_return cleaned;
}

}  // namespace zv::commands
