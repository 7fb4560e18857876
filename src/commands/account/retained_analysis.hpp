#pragma once

// The steps of the recovery commands that remove retained analysis entries:
// the purge of one session around its reprocessing, and the cleanup of every
// entry in the full reset. Each runs its blocking task on the blocking pool
// under a fresh budget of at most 10 seconds and waits for it.

#include "history/retained_analysis.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

inline constexpr std::chrono::seconds kRetainedAnalysisJobLimit{10};

// The purge of `session`'s retained analysis, run before ("before") and after
// ("after") a reprocessing. Without a session id that is a UUID, or without a
// cache state, it does nothing. A failure is only logged (a warning with the
// phase and the reason); it never stops the reprocessing.
core::async::Task<void> purge_retained_analysis_for_reprocess(
    std::shared_ptr<history::persistent_cache::AnalysisCacheState> state, core::async::Executor blocking,
    const core::Clock& clock, std::optional<core::Uuid> session, std::string_view phase);

// The full reset's cleanup of every retained entry, bounded by the earlier of
// `deadline` and 10 seconds from now. The failure is the cleanup's sentence,
// or "Analysis cleanup worker unavailable" when the task did not complete.
core::async::Task<std::expected<void, std::string>> cleanup_retained_analysis_for_reset(
    std::shared_ptr<history::persistent_cache::AnalysisCacheState> state, core::async::Executor blocking,
    const core::Clock& clock, core::MonotonicTime deadline);

}  // namespace zv::commands
