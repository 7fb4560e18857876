/*
 * Gives reader threads a copy of the kernel's observation state and computes a fuel mean with a
 * matching digest from brackets the caller holds. A read takes the kernel lock by repeated tries,
 * then judges the kernel's epoch against the request on each pass until it can copy, must wait or
 * has to give up. Progress remembered between passes lets it notice a reset that happens during
 * the wait. The scoring hand-off is fetched only after the lock is released, and the budget is
 * checked around each stage. The fuel functions take no lock and work on their arguments alone.
 */
#include "kernel/native/native_observation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace zv::kernel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLockRetry{2};
constexpr milliseconds kProgressSlice{20};

// Any budget failure other than a cancellation is reported as a missed deadline.
SnapshotFailure failure_of_budget(telemetry::LapReadFailure failure) {
    return failure == telemetry::LapReadFailure::cancelled ? SnapshotFailure::cancelled : SnapshotFailure::deadline;
}

// The smaller of `slice` and what is left of the budget (at least nothing).
milliseconds budget_slice(const telemetry::ReadBudget& budget, milliseconds slice) {
    const core::MonotonicTime now =
        budget.clock != nullptr ? budget.clock->monotonic_now() : std::chrono::steady_clock::now();
    if (now >= budget.deadline) return milliseconds{0};
    // Rounding up keeps a remainder below one millisecond from becoming a zero wait: 0.4 ms left
    // gives 1 ms, not a busy loop. The overshoot is caught by the caller's next budget check.
    const auto left = std::chrono::ceil<milliseconds>(budget.deadline - now);
    return std::min(slice, left);
}

bool holds_retained_lap(const ObservationCore& core, const RetainedLapKey& key) {
    bool found = false;
    core.retained.for_each([&](const SharedRetainedWindow& window) {
        found = found || (window && window->provenance_digest == key.digest);
    });
    return found;
}

// Must run under the kernel lock. The revision is copied whatever the epoch, while the fuel and
// metrics trackers and the clock bounds need the whole epoch to be equal and otherwise keep their
// defaults.
NativeObservationSnapshot copy_snapshot(const KernelState& state, const ObservationRequest& request, bool windows) {
    const ObservationEpoch& requested = request.epoch;
    const ObservationCore& core = state.observation;
    NativeObservationSnapshot snapshot;
    if (windows) {
        core.retained.for_each([&](const SharedRetainedWindow& window) { snapshot.retained.push_back(window); });
    }
    snapshot.observation_revision = core.retained_revision;
    if (core.epoch && *core.epoch == requested) {
        snapshot.fuel_laps = state.fuel_laps;
        snapshot.native_metrics = state.native_metrics;
        snapshot.clock_bounds = state.clock_bounds;
    }
    if (request.scoring_window) snapshot.scoring_window = state.scoring_window;
    return snapshot;
}

enum class KernelStand : std::uint8_t { take_without_windows, take_with_windows, wait, moved_on };

// Lives across the passes of one read: whether the epoch has matched yet, and the candidate reset
// count seen then.
struct ReadProgress {
    bool matched = false;
    std::uint64_t reset_count = 0;
};

// The kernel has counted the completed laps the request waits for.
bool laps_caught_up(const ObservationCore& core, const ObservationRequest& request) {
    // Absent counters count as not caught up, so a request that names a lap count keeps waiting
    // until they appear.
    if (!request.await_completed_laps) return true;
    return core.counters && core.counters->completed_laps >= *request.await_completed_laps;
}

// Decides one pass of the read. A kernel that is behind, or has no epoch yet, is waited for only
// when the request names a retained lap or asks to await the epoch; otherwise the copy is made at
// once without windows.
KernelStand kernel_stand(const KernelState& state, const ObservationRequest& request, ReadProgress& progress) {
    const ObservationCore& core = state.observation;
    const bool keyed = request.retained_lap.has_value();
    const bool waits_behind = keyed || request.await_epoch;
    if (!core.epoch) return waits_behind ? KernelStand::wait : KernelStand::take_without_windows;
    const ObservationEpoch& held = *core.epoch;
    const ObservationEpoch& asked = request.epoch;
    if (held.generation == asked.generation && held.context_revision == asked.context_revision) {
        if (held.simulator != asked.simulator) return KernelStand::moved_on;
        // A reset between two passes ends the read even though the epoch still matches: a count of
        // 4 at the first match and 5 on a later pass gives moved_on.
        if (progress.matched && progress.reset_count != core.candidate_reset_count) return KernelStand::moved_on;
        progress.matched = true;
        progress.reset_count = core.candidate_reset_count;
        const bool lap_held = !keyed || holds_retained_lap(core, *request.retained_lap);
        return lap_held && laps_caught_up(core, request) ? KernelStand::take_with_windows : KernelStand::wait;
    }
    // The generation decides first and the context revision only breaks a tie: held generation 3,
    // revision 9 is still behind asked generation 4, revision 1.
    const bool kernel_ahead = held.generation != asked.generation ? held.generation > asked.generation
                                                                  : held.context_revision > asked.context_revision;
    // Once the epoch has matched, any later mismatch means it was left, even if the held numbers
    // look lower.
    if (kernel_ahead || progress.matched) return KernelStand::moved_on;
    return waits_behind ? KernelStand::wait : KernelStand::take_without_windows;
}

bool fuel_scope_fresh(const PartialFuelBrackets& brackets, const ObservationRequest& request, std::uint64_t now_us) {
    // Rejecting a publication time later than now also keeps the unsigned subtraction below from
    // wrapping.
    if (!same_bracket_scope(brackets, request) || request.revision_bound < brackets.observation_revision ||
        now_us < brackets.publication_us) {
        return false;
    }
    if (!request.telemetry_stale || *request.telemetry_stale || request.session_stale ||
        request.observation_age_ms >= request.max_age_ms) {
        return false;
    }
    const std::uint64_t age_us = now_us - brackets.publication_us;
    // Rounds up, so a started millisecond counts in full: with a maximum of 1500, an age of
    // 1,499,001 us becomes 1500 and is refused, because the limit itself is already too old here.
    const std::uint64_t age_ms = age_us / 1000 + (age_us % 1000 != 0 ? 1 : 0);
    return age_ms < request.max_age_ms;
}

// Feeds the low bytes, least significant first, so the digest does not depend on the host's byte
// order: 0x0102 over two bytes goes in as 02 01. At most 8 bytes fit the buffer.
void digest_le(core::Sha256& digest, std::uint64_t value, std::size_t bytes) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest.update(std::span<const std::uint8_t>(out.data(), bytes));
}

}  // namespace

std::expected<NativeObservationSnapshot, SnapshotFailure> read_native_observations(
    AnalysisKernel& kernel, const ObservationRequest& request, const telemetry::ReadBudget& budget) {
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        return std::unexpected(failure_of_budget(in_time.error()));
    }
    // Refused before the lock is tried: a retained-lap key needs the request's own generation and
    // a revision bound above zero.
    if (request.retained_lap &&
        (request.retained_lap->generation != request.epoch.generation || request.revision_bound == 0)) {
        return std::unexpected(SnapshotFailure::key_mismatch);
    }
    // The lock is tried, never queued for, so a reader does not wait behind the worker.
    std::unique_lock lock(kernel.mutex(), std::defer_lock);
    while (!lock.try_lock()) {
        if (kernel.stopped()) return std::unexpected(SnapshotFailure::stopped);
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
            return std::unexpected(failure_of_budget(in_time.error()));
        }
        std::this_thread::sleep_for(budget_slice(budget, kLockRetry));
    }
    ReadProgress progress;
    std::optional<NativeObservationSnapshot> snapshot;
    while (!snapshot) {
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
            return std::unexpected(failure_of_budget(in_time.error()));
        }
        if (kernel.stopped()) return std::unexpected(SnapshotFailure::stopped);
        switch (kernel_stand(kernel.state(), request, progress)) {
            case KernelStand::take_without_windows:
                snapshot = copy_snapshot(kernel.state(), request, false);
                break;
            case KernelStand::take_with_windows: snapshot = copy_snapshot(kernel.state(), request, true); break;
            case KernelStand::moved_on: return std::unexpected(SnapshotFailure::scope_changed);
            case KernelStand::wait:
                // The slice is at most 20 ms, so the budget and stop checks at the top of the loop
                // come round even when the kernel makes no progress.
                kernel.wait_progress(lock, kernel.progress_generation(), budget_slice(budget, kProgressSlice));
                break;
        }
    }
    lock.unlock();
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        return std::unexpected(failure_of_budget(in_time.error()));
    }
    snapshot->scoring_handoff = scoring_handoff_view(kernel, request);
    // A complete snapshot is still dropped if the budget ran out while the hand-off was fetched.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        return std::unexpected(failure_of_budget(in_time.error()));
    }
    return std::move(*snapshot);
}

std::optional<ScoringHandoffView> scoring_handoff_view(AnalysisKernel& kernel, const ObservationRequest& request) {
    // Only the presence of the stale flag matters here; a flag set to true still yields a view.
    if (!request.now_us || !request.telemetry_stale || kernel.stopped()) return std::nullopt;
    const ScoringHandoffCopy held = copy_scoring_handoff(kernel.scoring_handoff());
    const SharedScoringHandoff& handoff = held.handoff;
    if (!handoff || handoff->epoch != request.epoch || handoff->publication_serial > request.revision_bound ||
        handoff->session_key != request.keys.session_key || handoff->scoring_stamp_us > *request.now_us) {
        return std::nullopt;
    }
    const std::uint64_t age_us = *request.now_us - handoff->scoring_stamp_us;
    const std::uint64_t age_ms = age_us / 1000 + (age_us % 1000 != 0 ? 1 : 0);
    // An age equal to the maximum is not yet stale, unlike in the fuel freshness check: 250,001 us
    // rounds to 251 ms, stale for a maximum of 250 but not for 251.
    return ScoringHandoffView{handoff, age_ms, age_ms > request.max_age_ms};
}

bool same_bracket_scope(const PartialFuelBrackets& brackets, const ObservationRequest& request) {
    return brackets.epoch == request.epoch && brackets.keys == request.keys;
}

std::optional<double> partial_fuel_mean(const PartialFuelBrackets& brackets, const ObservationRequest& request,
                                        std::size_t n, std::uint64_t now_us) {
    if (n != 2 && n != 3 && n != 5 && n != 8) return std::nullopt;
    // The size check must come before the subtraction that finds the first bracket, which would
    // wrap with fewer than n.
    if (!fuel_scope_fresh(brackets, request, now_us) || brackets.brackets.size() < n) return std::nullopt;
    const std::size_t first = brackets.brackets.size() - n;
    double sum = 0.0;
    for (std::size_t i = first; i < brackets.brackets.size(); ++i) {
        if (i > first) {
            const std::uint32_t previous = brackets.brackets[i - 1].lap;
            // The maximum is tested first because adding one would wrap to 0 and let lap 0 pass as
            // its successor. With laps 9, 11, 12 a mean over two exists, but one over three does
            // not.
            if (previous == std::numeric_limits<std::uint32_t>::max() || brackets.brackets[i].lap != previous + 1) {
                return std::nullopt;
            }
        }
        sum += brackets.brackets[i].litres;
    }
    return sum / static_cast<double>(n);
}

std::optional<core::Sha256Digest> partial_fuel_evidence_digest(const PartialFuelBrackets& brackets,
                                                               const ObservationRequest& request, std::size_t n,
                                                               std::uint64_t now_us) {
    // Using the mean as the gate also ensures that n fits the single byte written below and that
    // at least n brackets exist.
    if (!partial_fuel_mean(brackets, request, n, now_us)) return std::nullopt;
    core::Sha256 digest;
    digest.update(kPartialFuelMeanDomain);
    digest_le(digest, n, 1);
    for (std::size_t i = brackets.brackets.size() - n; i < brackets.brackets.size(); ++i) {
        const PartialFuelBracket& bracket = brackets.brackets[i];
        digest.update(bracket.text);
        digest_le(digest, bracket.stamp, 8);
        // The exact bit pattern is hashed, so the smallest difference in litres changes the
        // digest.
        digest_le(digest, std::bit_cast<std::uint64_t>(bracket.litres), 8);
        digest_le(digest, bracket.flags, 2);
    }
    return digest.finish();
}

}  // namespace zv::kernel
