/*
 * Tells whether a strategy result held by the overlay trace tap still matches the live state,
 * computes the digest that keys such a result, and batches trace samples into scripts for the
 * scene window. Both the full lease check and the digest go through check_lease_context, which
 * compares the status saved in the lease with a fresh one. Samples take a separate path: push
 * stores them, schedule posts a delivery task, and take empties the queue for overlay_trace_script
 * to turn into one script. The sink hand-off and the interval statistics stand apart from both and
 * hold no lock of their own.
 */
#include "overlays/bridge/trace_tap.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "kernel/live_reads.hpp"
#include "kernel/native/native_observation.hpp"
#include "core/hash.hpp"
#include "live/adapters.hpp"
#include "live/counters.hpp"
#include "live/frame_json.hpp"

namespace zv::overlays {

namespace {

constexpr std::chrono::milliseconds kTapDigestBudget{10};

// The outer braces keep `b` local to the block, so running one script after another in the same
// page does not declare it twice.
constexpr std::string_view kTraceScriptHead = "{const b=JSON.parse(";
constexpr std::string_view kTraceScriptTail =
    ");globalThis.__divuvedOverlayTrace=b[b.length-1];for(const x of b)globalThis.dispatchEvent(new "
    "CustomEvent('divuved-overlay-trace',{detail:x}));}";

// TapCheck keeps only a view of the reason, so the text must outlive it; the callers here pass
// string literals.
TapCheck stale_context(std::string_view reason) { return TapCheck{TapStatus::context_stale, reason}; }

// The session as it is compared across reads: none without a session or when
// its identity cannot be made canonical.
struct CanonicalSession {
    live::SessionIdentityDto identity;
    std::string adapter_id;
    std::optional<std::string> layout_version;
    live::SessionKey session_key;
    std::optional<std::string> car;
    std::optional<std::string> track;

    bool operator==(const CanonicalSession&) const = default;
};

std::optional<CanonicalSession> canonical_session_of(const live::LiveStatusDto& status) {
    if (!status.session) return std::nullopt;
    const live::LiveSession& s = *status.session;
    if (!live::is_canonical_identity(s.identity, s.sim == live::SimulatorKind::lmu)) return std::nullopt;
    return CanonicalSession{s.identity, s.adapter.id, s.adapter.layout_version, s.source_session_key, s.car, s.track};
}

std::optional<live::LiveStatusDto> try_live_state(const LiveStateTry& live_state) {
    if (!live_state) return std::nullopt;
    // Four tries with a yield before each but the first; the loop never sleeps for a fixed time.
    for (int attempt = 0; attempt < kLiveStateAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::yield();
        if (auto status = live_state()) return status;
    }
    return std::nullopt;
}

// Its liveness test fails, or its policy is no longer the published one.
bool calculation_failing(const TapCalculation& calculation, std::uint64_t a, std::uint64_t b) {
    // A missing test counts as failing, as does a policy copy without its revision handle or
    // policy below. With revision 7 in the copy and 8 read through the handle, the calculation is
    // out of date.
    if (!calculation.alive || !calculation.alive(a, b)) return true;
    const strategy::StrategyPolicyContents& copy = calculation.slot_copy;
    if (!copy.revision_handle || !copy.policy) return true;
    return copy.revision_handle->load(std::memory_order_acquire) != copy.policy->revision;
}

}  // namespace

// The status's own revision is not compared, so an update that leaves context, session and quality
// alone keeps the lease current.
TapCheck check_lease_context(const TapLease& lease) {
    const std::optional<live::LiveStatusDto> current = try_live_state(lease.live_state);
    if (!current) return TapCheck{TapStatus::live_busy, {}};
    if (!kernel::live_status_usable(*current)) return stale_context("inactive");
    const live::LiveStatusDto& held = lease.snapshot;
    if (current->generation != held.generation || current->context_revision != held.context_revision ||
        current->selected_source != held.selected_source) {
        return stale_context("context");
    }
    // Two absent sessions compare equal, so a lease made without a session stays current while
    // there is none.
    if (canonical_session_of(*current) != canonical_session_of(held)) return stale_context("session");
    // Compared, not required to be known: a continuity that was unknown then and still is passes.
    if (current->quality.continuity_unknown != held.quality.continuity_unknown) return stale_context("continuity");
    if (current->quality.coherence != held.quality.coherence) return stale_context("coherence");
    return TapCheck{};
}

TapCheck check_tap_lease(const TapLease& lease, std::uint64_t liveness_a, std::uint64_t liveness_b) {
    if (!lease.account_epoch || lease.account_epoch->load(std::memory_order_acquire) != lease.lease_account_epoch) {
        return stale_context("account");
    }
    const TapCheck context = check_lease_context(lease);
    // Only a stale context returns here. A busy live state is held back until the leases are
    // tested, so a stale lease is reported ahead of "busy", and busy is answered only when nothing
    // was found stale.
    if (context.status == TapStatus::context_stale) return context;
    if (!lease.semantic || !lease.semantic->alive()) return TapCheck{TapStatus::lease_stale, "semanticLease"};
    if (lease.calculation && calculation_failing(*lease.calculation, liveness_a, liveness_b)) {
        return TapCheck{TapStatus::lease_stale, "calculation"};
    }
    return context;
}

std::optional<std::string> tap_observation_digest(std::uint64_t policy_revision, const TapLease& lease,
                                                  const strategy::PublishedPolicyRevision& published,
                                                  const strategy::StrategyPolicyContents& slot_copy, kernel::AnalysisKernel& kernel,
                                                  const core::Clock& clock) {
    if (!published || !slot_copy.policy || !slot_copy.scope) return std::nullopt;
    if (published->load(std::memory_order_acquire) != policy_revision) return std::nullopt;
    // A busy live state also ends here, since only `current` will do.
    if (check_lease_context(lease).status != TapStatus::current) return std::nullopt;

    telemetry::ReadBudget budget;
    budget.clock = &clock;
    budget.deadline = clock.monotonic_now() + kTapDigestBudget;
    const live::LiveStatusDto& snapshot = lease.snapshot;
    kernel::ObservationRequest request;
    request.epoch = kernel::status_epoch(snapshot);
    const auto observations = kernel::read_native_observations(kernel, request, budget);
    if (!observations) return std::nullopt;

    core::Json digests = core::Json::array();
    for (const kernel::SharedRetainedWindow& window : observations->retained) digests.push_back(window->provenance_digest);
    // Position and order are part of the hashed text, so reordering these values or the retained
    // windows changes the digest even when the values are the same.
    const core::Json keyed = core::Json::array({
        live::serialize_simulator_kind(snapshot.selected_source),
        snapshot.generation,
        snapshot.context_revision,
        snapshot.revision,
        policy_revision,
        observations->observation_revision,
        std::move(digests),
        slot_copy.policy->revision,
        slot_copy.digest,
        slot_copy.scope->owner.account_epoch,
    });
    const std::string text = core::write_json(keyed);
    // The revision is read a second time because the policy may have been published anew during
    // the read; a digest that mixed old and new is dropped, as is one that overran its time.
    if (!telemetry::check_read_budget(budget) || published->load(std::memory_order_acquire) != policy_revision) {
        return std::nullopt;
    }
    return core::sha256_hex(text);
}

std::string overlay_trace_script(const std::vector<core::Json>& samples) {
    core::Json array = core::Json::array();
    for (const core::Json& sample : samples) array.push_back(sample);
    // Written twice on purpose: the inner call gives the array's text, the outer one quotes and
    // escapes that text as a string literal. One sample {"a":1} becomes [{"a":1}] and then
    // "[{\"a\":1}]", ready for JSON.parse.
    const std::string literal = core::write_json(core::Json(core::write_json(array)));
    std::string script;
    script.reserve(kTraceScriptHead.size() + literal.size() + kTraceScriptTail.size());
    script.append(kTraceScriptHead).append(literal).append(kTraceScriptTail);
    return script;
}

void TraceBatchQueue::push(core::Json sample) {
    const std::scoped_lock lock(mutex_);
    samples_.push_back(std::move(sample));
}

bool TraceBatchQueue::schedule(const std::function<bool()>& post) {
    bool expected = false;
    // The flag is raised before posting, so of several threads arriving together only one posts.
    if (!scheduled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    if (post && post()) return true;
    scheduled_.store(false, std::memory_order_release);
    return false;
}

std::vector<core::Json> TraceBatchQueue::take() {
    std::vector<core::Json> taken;
    {
        const std::scoped_lock lock(mutex_);
        // The swap leaves the queue empty and keeps the lock short.
        taken.swap(samples_);
    }
    // Lowered after the swap, so a task posted from here on finds only samples pushed since.
    scheduled_.store(false, std::memory_order_release);
    return taken;
}

// Can be true with no delivery pending, because push alone does not post a task.
bool TraceBatchQueue::has_samples() const {
    const std::scoped_lock lock(mutex_);
    return !samples_.empty();
}

// A payload of 512 bytes passes, one of 513 does not. A refused payload is not remembered, so it
// can be offered again. Only payloads are compared: a repeated payload is dropped even when its
// record differs, and the earlier record stays.
bool OverlaySinkHandOff::hand_off(std::string payload, core::Json record) {
    if (payload.size() > kOverlayPayloadLimit || stopped || window_gone) return false;
    if (last_payload && *last_payload == payload) return false;
    live::bump(handed);
    last_payload = std::move(payload);
    last_record = std::move(record);
    return true;
}

// From 100, a sample of 150 gives 105 and one of 50 gives 95, while 109 leaves it at 100 because 9
// / 10 is 0. The two branches keep the unsigned difference from wrapping.
void IntervalStatistics::add(std::uint64_t sample) {
    if (!running) {
        running = sample;
    } else if (sample >= *running) {
        *running += (sample - *running) / 10;
    } else {
        *running -= (*running - sample) / 10;
    }
    largest = std::max(largest, sample);
    live::bump(count);
}

}  // namespace zv::overlays
