#pragma once

// The bound of every local lap read: a cancel flag that all copies share and
// a deadline on the monotonic clock, checked between the read's steps; and
// the failure kinds in which the local lap reads report their outcome.

#include "core/async.hpp"
#include "core/clock.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace zv::telemetry {

// In this order; the text is what callers report.
enum class LocalRowFailure : std::uint8_t {
    scope_changed,        // "scopeChanged": the read's owner scope is no longer current
    cancelled,            // "cancelled": the budget's cancel flag was raised
    deadline,             // "deadline": the budget's deadline has passed
    query_failed,         // "sourceUnavailable": a statement failed while the budget allowed reading
    invalid_data,         // "invalidData": a value is missing, of the wrong type, out of range
    not_found,            // "blobMissing": no row
    removed,              // "tombstoned": removed in the cloud (is_synced 2)
    too_large,            // "tooLarge": a value is longer than its cap
    content_changed,      // "contentChanged": the stored blob is not the one the request expects
    unsupported_version,  // "unsupportedVersion"
};

std::string_view local_row_failure_text(LocalRowFailure failure);

struct ReadBudget {
    // Copies share the flag: raising it through any copy stops every read
    // that holds one.
    core::async::CancelFlag cancel;
    core::MonotonicTime deadline;
    // The clock the deadline is measured on; null means the steady clock.
    const core::Clock* clock = nullptr;
};

// Cancelled when the flag is raised (even if the deadline has passed too),
// else deadline when the clock is at or past the deadline, else go on.
// Never blocks.
std::expected<void, LocalRowFailure> check_read_budget(const ReadBudget& budget);

// The kind to report for a statement that failed: the budget's end when it
// has ended (the failure was most likely its interrupt), else query failed.
LocalRowFailure failure_after_query_error(const ReadBudget& budget);

}  // namespace zv::telemetry
