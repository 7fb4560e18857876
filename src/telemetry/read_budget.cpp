/*
 * Gives long reads a common way to stop in time and to say why they stopped. The check functions
 * turn a budget's cancel flag and clock into a failure or a go-ahead, the hashing functions ask
 * them between blocks, and DigestBeside moves the same hashing to a second thread and asks once
 * more when the caller collects the digest. The switch functions give each failure its fixed text
 * and carry lap read failures over to the analysis-lap kind.
 */
#include "telemetry/read_budget.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "os/clock.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace zv::telemetry {

// The views point at string literals, so callers may keep them for the life of the program.
std::string_view lap_read_failure_text(LapReadFailure failure) {
    switch (failure) {
        case LapReadFailure::scope_changed: return "scopeChanged";
        case LapReadFailure::cancelled: return "cancelled";
        case LapReadFailure::deadline: return "deadline";
        case LapReadFailure::source_unavailable: return "sourceUnavailable";
        case LapReadFailure::invalid_data: return "invalidData";
        case LapReadFailure::blob_missing: return "blobMissing";
        case LapReadFailure::tombstoned: return "tombstoned";
        case LapReadFailure::too_large: return "tooLarge";
        case LapReadFailure::content_changed: return "contentChanged";
        case LapReadFailure::unsupported_version: return "unsupportedVersion";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from a stray
    // number.
    return "invalidData";
}

std::string_view analysis_lap_failure_text(AnalysisLapFailure failure) {
    switch (failure) {
        case AnalysisLapFailure::scope_changed: return "scopeChanged";
        case AnalysisLapFailure::denied: return "denied";
        case AnalysisLapFailure::source_unavailable: return "sourceUnavailable";
        case AnalysisLapFailure::blob_missing: return "blobMissing";
        case AnalysisLapFailure::tombstoned: return "tombstoned";
        case AnalysisLapFailure::archived: return "archived";
        case AnalysisLapFailure::metadata_changed: return "metadataChanged";
        case AnalysisLapFailure::content_changed: return "contentChanged";
        case AnalysisLapFailure::invalid_data: return "invalidData";
        case AnalysisLapFailure::too_large: return "tooLarge";
        case AnalysisLapFailure::unsupported_version: return "unsupportedVersion";
        case AnalysisLapFailure::cancelled: return "cancelled";
        case AnalysisLapFailure::deadline: return "deadline";
    }
    return "invalidData";
}

// Mapped by name because the two enums number their cases differently: cancelled is 1 here and 11
// there, so a cast would turn it into denied.
AnalysisLapFailure analysis_lap_failure_of(LapReadFailure failure) {
    switch (failure) {
        case LapReadFailure::scope_changed: return AnalysisLapFailure::scope_changed;
        case LapReadFailure::cancelled: return AnalysisLapFailure::cancelled;
        case LapReadFailure::deadline: return AnalysisLapFailure::deadline;
        case LapReadFailure::source_unavailable: return AnalysisLapFailure::source_unavailable;
        case LapReadFailure::invalid_data: return AnalysisLapFailure::invalid_data;
        case LapReadFailure::blob_missing: return AnalysisLapFailure::blob_missing;
        case LapReadFailure::tombstoned: return AnalysisLapFailure::tombstoned;
        case LapReadFailure::too_large: return AnalysisLapFailure::too_large;
        case LapReadFailure::content_changed: return AnalysisLapFailure::content_changed;
        case LapReadFailure::unsupported_version: return AnalysisLapFailure::unsupported_version;
    }
    return AnalysisLapFailure::invalid_data;
}

// The deadline must be on the same clock as the budget's. A step can only shorten its time: with
// 10 s left in the budget, asking for 15 s still gives 10 s.
ReadBudget derive_read_budget(const ReadBudget& budget, core::MonotonicTime deadline) {
    ReadBudget derived = budget;
    derived.deadline = std::min(budget.deadline, deadline);
    return derived;
}

core::MonotonicTime read_budget_now(const ReadBudget& budget) {
    return budget.clock != nullptr ? budget.clock->monotonic_now() : std::chrono::steady_clock::now();
}

std::expected<void, LapReadFailure> check_read_budget(const ReadBudget& budget) {
    // Looking at the flag first also spares the clock reading once it is raised.
    if (budget.cancel.cancelled()) return std::unexpected(LapReadFailure::cancelled);
    if (read_budget_now(budget) >= budget.deadline) return std::unexpected(LapReadFailure::deadline);
    return {};
}

std::expected<void, LapReadFailure> check_read_budget_per_item(const ReadBudget& budget) {
    if (budget.cancel.cancelled()) return std::unexpected(LapReadFailure::cancelled);
    // Only the fallback differs from check_read_budget(); a budget with its own clock is read
    // through that clock in both.
    const core::MonotonicTime now = budget.clock != nullptr ? budget.clock->monotonic_now() : os::coarse_steady_now();
    if (now >= budget.deadline) return std::unexpected(LapReadFailure::deadline);
    return {};
}

// 20000 bytes go in as blocks of 8192, 8192 and 3616, with four budget checks in all. A failed
// check drops the partial hash.
std::expected<std::string, LapReadFailure> sha256_hex_within_budget(std::span<const std::uint8_t> bytes,
                                                                     const ReadBudget& budget) {
    core::Sha256 sha;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kReadBudgetStepBytes) {
        ZV_TRY(check_read_budget(budget));
        sha.update(bytes.subspan(offset, std::min(kReadBudgetStepBytes, bytes.size() - offset)));
    }
    // For empty input this is the only check, as the loop does not run.
    ZV_TRY(check_read_budget(budget));
    const core::Sha256Digest digest = sha.finish();
    return core::to_hex(digest);
}

std::expected<std::string, LapReadFailure> sha256_hex_within_budget(std::string_view bytes, const ReadBudget& budget) {
    return sha256_hex_within_budget(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), budget);
}

DigestBeside::DigestBeside(std::string_view text, ReadBudget budget) : text_(text), budget_(std::move(budget)) {
    try {
        // Started in the body, once all members are constructed, since the helper uses them
        // through this.
        helper_ = std::thread([this] {
            core::Sha256 sha;
            for (std::size_t offset = 0; offset < text_.size(); offset += kReadBudgetStepBytes) {
                // Relaxed order is enough: stop_ only asks the helper to leave and publishes no
                // other data.
                if (stop_.load(std::memory_order_relaxed) || budget_.cancel.cancelled()) return;
                // substr() cuts the last block to the text's end by itself.
                sha.update(text_.substr(offset, kReadBudgetStepBytes));
            }
            // Written by the helper alone and read only after join(), which orders the two, so
            // digest_ needs no lock.
            digest_ = sha.finish();
        });
    } catch (const std::system_error&) {
        // No thread to spare: finish() hashes on the caller's thread.
    }
}

// The join is needed because the helper uses this object's members and because destroying a
// joinable std::thread ends the program. After finish() there is nothing left to join.
DigestBeside::~DigestBeside() {
    stop_.store(true, std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
}

std::expected<std::string, LapReadFailure> DigestBeside::finish() {
    // Also taken by a second call to finish(), which hashes the text again.
    if (!helper_.joinable()) return sha256_hex_within_budget(text_, budget_);
    helper_.join();
    // The helper stops early only for a raised flag, which this check reports.
    ZV_TRY(check_read_budget(budget_));
    // stop_ is raised only in the destructor, so a helper that left without a digest saw the
    // cancel flag.
    if (!digest_) return std::unexpected(LapReadFailure::cancelled);
    return core::to_hex(*digest_);
}

LapReadFailure failure_after_query_error(const ReadBudget& budget) {
    // The budget is looked at after the failure, so a statement that failed for its own reasons
    // just before the deadline may still be reported as deadline.
    auto in_time = check_read_budget(budget);
    return in_time ? LapReadFailure::source_unavailable : in_time.error();
}

}  // namespace zv::telemetry
