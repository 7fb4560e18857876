#pragma once

// The bound of every lap, trace, cache and history read: a cancel flag that
// all copies share and a deadline on the monotonic clock, checked between the
// read's steps; and the two failure codes in which bounded reads report their
// outcome (lap reads in general, and the cloud analysis-lap read).

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace zv::telemetry {

// In this order (values 0 to 9; the wire's "no failure" is 10, here an
// expected value); the text is what callers report.
enum class LapReadFailure : std::uint8_t {
    scope_changed,        // "scopeChanged": the read's owner scope is no longer current
    cancelled,            // "cancelled": the budget's cancel flag was raised
    deadline,             // "deadline": the budget's deadline has passed
    source_unavailable,   // "sourceUnavailable": a statement or source failed while the budget allowed reading
    invalid_data,         // "invalidData": a value is missing, of the wrong type, out of range
    blob_missing,         // "blobMissing": no row, no blob
    tombstoned,           // "tombstoned": removed in the cloud (is_synced 2)
    too_large,            // "tooLarge": a value is longer than its cap
    content_changed,      // "contentChanged": the stored data is not what the request expects
    unsupported_version,  // "unsupportedVersion"
};

std::string_view lap_read_failure_text(LapReadFailure failure);

// The outcome of a cloud analysis-lap read, in this order (values 0 to 12).
enum class AnalysisLapFailure : std::uint8_t {
    scope_changed,        // "scopeChanged"
    denied,               // "denied"
    source_unavailable,   // "sourceUnavailable"
    blob_missing,         // "blobMissing"
    tombstoned,           // "tombstoned"
    archived,             // "archived"
    metadata_changed,     // "metadataChanged"
    content_changed,      // "contentChanged"
    invalid_data,         // "invalidData"
    too_large,            // "tooLarge"
    unsupported_version,  // "unsupportedVersion"
    cancelled,            // "cancelled"
    deadline,             // "deadline"
};

std::string_view analysis_lap_failure_text(AnalysisLapFailure failure);

// The analysis-lap failure that reports a lap read failure under the same
// text.
AnalysisLapFailure analysis_lap_failure_of(LapReadFailure failure);

struct ReadBudget {
    // Copies share the flag: raising it through any copy stops every read
    // that holds one.
    core::async::CancelFlag cancel;
    core::MonotonicTime deadline;
    // The clock the deadline is measured on; null means the steady clock.
    const core::Clock* clock = nullptr;
};

// A budget for a step that must end sooner: the same flag and clock, and the
// earlier of the two deadlines.
ReadBudget derive_read_budget(const ReadBudget& budget, core::MonotonicTime deadline);

// The budget's clock now (the steady clock when it has none).
core::MonotonicTime read_budget_now(const ReadBudget& budget);

// Cancelled when the flag is raised (even if the deadline has passed too),
// else deadline when the clock is at or past the deadline, else go on.
// Never blocks.
std::expected<void, LapReadFailure> check_read_budget(const ReadBudget& budget);

// The same check for one of many small items (each sample of a parse):
// without a clock of its own the budget's steady clock is read at its coarse
// resolution, so a deadline can be seen a few milliseconds late but never
// early, at a quarter of the cost of a full reading.
std::expected<void, LapReadFailure> check_read_budget_per_item(const ReadBudget& budget);

// Hashing, decompression and copying inside a bounded read go in steps of
// this many bytes, with the budget checked before each.
inline constexpr std::size_t kReadBudgetStepBytes = 8192;

// Lower-case hex SHA-256 of the bytes, hashed in budget steps; the budget is
// checked before each step and once after the last.
std::expected<std::string, LapReadFailure> sha256_hex_within_budget(std::span<const std::uint8_t> bytes,
                                                                     const ReadBudget& budget);
std::expected<std::string, LapReadFailure> sha256_hex_within_budget(std::string_view bytes, const ReadBudget& budget);

// The same digest of a text taken on a helper thread while the caller goes
// on with other work over the same text, which must outlive this object. The
// helper watches only the cancel flag (a budget's own clock need not be safe
// to read from another thread); finish() waits for it and gives the verdict
// sha256_hex_within_budget gives. Where no thread can be started, finish()
// takes the digest on the caller's thread. Destroying it unfinished stops the
// helper within one step.
class DigestBeside {
public:
    DigestBeside(std::string_view text, ReadBudget budget);
    DigestBeside(const DigestBeside&) = delete;
    DigestBeside& operator=(const DigestBeside&) = delete;
    ~DigestBeside();

    std::expected<std::string, LapReadFailure> finish();

private:
    std::string_view text_;
    ReadBudget budget_;
    std::atomic<bool> stop_{false};
    std::optional<core::Sha256Digest> digest_;
    std::thread helper_;
};

// The kind to report for a statement that failed: the budget's end when it
// has ended (the failure was most likely its interrupt), else source
// unavailable.
LapReadFailure failure_after_query_error(const ReadBudget& budget);

}  // namespace zv::telemetry
