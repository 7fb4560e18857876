#pragma once

// The kernel-side pieces of the overlay trace tap: whether a tap result is
// still current (its live context and its leases), the digest of the native
// observations a tap strategy result is keyed by, the hand-over of trace
// samples to the scene window in batches, and two small bookkeeping pieces
// (the payload hand-off to an overlay sink and interval statistics). The tap
// loop itself belongs to the overlay bridge; these never block it: a busy
// live state or policy slot answers at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/live_analysis_worker.hpp"
#include "strategy/strategy_policy_commands.hpp"
#include "core/json.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"

namespace zv::overlays {

enum class TapStatus : std::uint8_t { current = 0, live_busy = 1, lease_stale = 2, context_stale = 3 };

// A status with its reason word ("inactive", "context", "session",
// "continuity", "coherence", "account", "semanticLease", "calculation"); no
// word unless stale.
struct TapCheck {
    TapStatus status = TapStatus::current;
    std::string_view reason;

    bool operator==(const TapCheck&) const = default;
};

// One try at the live state: the published status, or none while its owner
// holds it (or left it poisoned).
using LiveStateTry = std::function<std::optional<live::LiveStatusDto>()>;

// A strategy calculation the tap holds: its liveness test and its own copy of
// the strategy policy slot.
struct TapCalculation {
    std::function<bool(std::uint64_t, std::uint64_t)> alive;
    strategy::StrategyPolicyContents slot_copy;
};

// What a tap result holds to prove it is still current.
struct TapLease {
    live::LiveStatusDto snapshot;  // the status the result was made from
    std::shared_ptr<const std::atomic<std::uint64_t>> account_epoch;  // the current one
    std::uint64_t lease_account_epoch = 0;
    LiveStateTry live_state;
    // Alive while it is the bridge's current one.
    live::TokenRef semantic;
    std::optional<TapCalculation> calculation;
};

inline constexpr int kLiveStateAttempts = 4;

// The lease's live context against the current status: tried up to four
// times (yielding between tries) before answering "live busy".
TapCheck check_lease_context(const TapLease& lease);

// The account epoch first, then the live context, then the two leases;
// `liveness` are the two values the calculation's test is handed.
TapCheck check_tap_lease(const TapLease& lease, std::uint64_t liveness_a, std::uint64_t liveness_b);

// The digest a tap strategy result is keyed by: only while `policy_revision`
// is the published one and the lease's context is current, and only when the
// retained laps can be read within 10 ms and nothing moved meanwhile. The
// slot copy must hold a stored policy with its scope.
std::optional<std::string> tap_observation_digest(std::uint64_t policy_revision, const TapLease& lease,
                                                  const strategy::PublishedPolicyRevision& published,
                                                  const strategy::StrategyPolicyContents& slot_copy, kernel::AnalysisKernel& kernel,
                                                  const core::Clock& clock);

// ---- trace batches for the scene window ----

// The script that hands a batch to the scene window: the samples as one JSON
// array (oldest first) parsed from a string literal, the last one kept as the
// window's current trace and each dispatched as a trace event, in order.
std::string overlay_trace_script(const std::vector<core::Json>& samples);

// The samples waiting for the scene window, with the run-once flag that lets
// at most one delivery task be pending or running.
class TraceBatchQueue {
public:
    void push(core::Json sample);
    // Posts one delivery task unless one is pending; a post that fails lowers
    // the flag again. True when a task was posted.
    bool schedule(const std::function<bool()>& post);
    // The delivery task's take: everything queued, oldest first; lowers the flag.
    std::vector<core::Json> take();
    bool has_samples() const;

private:
    mutable std::mutex mutex_;
    std::vector<core::Json> samples_;
    std::atomic<bool> scheduled_{false};
};

// ---- bookkeeping ----

inline constexpr std::size_t kOverlayPayloadLimit = 512;

// One overlay sink's last payload; a payload is handed over only when it is
// new, short enough and the sink can take it.
struct OverlaySinkHandOff {
    bool stopped = false;
    bool window_gone = false;
    std::uint64_t handed = 0;  // saturating
    std::optional<std::string> last_payload;
    core::Json last_record;

    // True when the payload was taken (the caller then wakes the sink).
    bool hand_off(std::string payload, core::Json record);
};

// A running value that moves a tenth of the way towards each sample (integer
// steps, rounded towards the old value; the first sample taken as it is), the
// largest sample and how many there were.
struct IntervalStatistics {
    std::optional<std::uint64_t> running;
    std::uint64_t largest = 0;
    std::uint64_t count = 0;  // saturating

    void add(std::uint64_t sample);
};

}  // namespace zv::overlays
