#include "telemetry/read_budget.hpp"

#include <chrono>

namespace zv::telemetry {

std::string_view local_row_failure_text(LocalRowFailure failure) {
    switch (failure) {
        case LocalRowFailure::scope_changed: return "scopeChanged";
        case LocalRowFailure::cancelled: return "cancelled";
        case LocalRowFailure::deadline: return "deadline";
        case LocalRowFailure::query_failed: return "sourceUnavailable";
        case LocalRowFailure::invalid_data: return "invalidData";
        case LocalRowFailure::not_found: return "blobMissing";
        case LocalRowFailure::removed: return "tombstoned";
        case LocalRowFailure::too_large: return "tooLarge";
        case LocalRowFailure::content_changed: return "contentChanged";
        case LocalRowFailure::unsupported_version: return "unsupportedVersion";
    }
    return "invalidData";
}

std::expected<void, LocalRowFailure> check_read_budget(const ReadBudget& budget) {
    if (budget.cancel.cancelled()) return std::unexpected(LocalRowFailure::cancelled);
    const core::MonotonicTime now =
        budget.clock != nullptr ? budget.clock->monotonic_now() : std::chrono::steady_clock::now();
    if (now >= budget.deadline) return std::unexpected(LocalRowFailure::deadline);
    return {};
}

LocalRowFailure failure_after_query_error(const ReadBudget& budget) {
    auto in_time = check_read_budget(budget);
    return in_time ? LocalRowFailure::query_failed : in_time.error();
}

}  // namespace zv::telemetry
