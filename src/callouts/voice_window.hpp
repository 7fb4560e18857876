#pragma once

// The voice window: while the voice host holds a voice context, a live
// context that has just started opens a short window in which the engineer
// may say that telemetry is coming in. The call-out loop turns the window
// into one shared item, hands it to the scheduler once as the tick's
// telemetry confirmation, and keeps the item's freshness moving while frames
// keep coming. Any failed check resets the window; a reset clears the item's
// active flag first, so that the scheduler's copy stops counting at once.
//
// Times: `now_us` and the frame's stamps are on the live clock (microseconds);
// the window's own instants are on the scheduler's millisecond clock, kept in
// microseconds so that 200 ms less a sample's age is exact.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callouts/scheduler.hpp"
#include "readout/frame/runtime.hpp"
#include "voice/host_slots.hpp"
#include "voice/voice_host.hpp"

namespace zv::callouts {

// How long after the live context's first sample a window may start, and
// how long it lasts from its start.
inline constexpr std::uint64_t kVoiceWindowSpanUs = 5'000'000;
inline constexpr std::uint64_t kVoiceWindowSpanMs = 5'000;
// The newest sample must be younger than this.
inline constexpr std::uint64_t kVoiceSampleFreshUs = 200'000;

using SharedFlag = std::shared_ptr<const std::atomic<bool>>;

// A flag the voice context rests on, with the live-clock time since which
// the loop has known it set.
struct GuardFlag {
    SharedFlag flag;
    std::uint64_t since_us = 0;
};

// What must still hold for the voice to speak for this context: every flag
// set and the voice host not stopping.
struct VoiceGuards {
    std::vector<GuardFlag> flags;
    SharedFlag stop;
};

bool guards_hold(const VoiceGuards& guards);
// `guards_hold`, and every flag known set since before `t_us`.
bool guards_hold_before(const VoiceGuards& guards, std::uint64_t t_us);

// The voice context of one tick: its guards, and the voice host's context
// lease, which may be absent (then no item can be built).
struct VoiceTickContext {
    VoiceGuards guards;
    std::shared_ptr<const voice::ContextLease> lease;
};

// The lease still speaks for the frame's live context.
bool lease_matches_frame(const voice::ContextLease& lease, const CalloutSessionIdentity& identity);

// The tick's live view as the window reads it.
struct VoiceWindowView {
    CalloutSessionIdentity identity;
    // The live context's stamp pair: a higher first value is a new context,
    // a higher second one a new context revision within it.
    std::pair<std::uint64_t, std::uint64_t> stamps;
    // Whether the frame carries a frame and a session.
    bool has_frame = false;
    bool has_session = false;
    // The view may open a telemetry notice (the driver is in the car).
    bool allowed = false;
    // The view belongs to the published live state.
    bool current = false;
    // The live context's first sample, the newest sample and its counter.
    std::uint64_t start_us = 0;
    std::uint64_t sample_us = 0;
    std::int64_t sample_counter = 0;
    bool no_player_car = false;
};

struct VoiceWindowFreshness {
    std::uint64_t fresh_until_us = 0;  // scheduler clock
    std::int64_t sample_counter = 0;
    std::uint64_t sample_us = 0;
    bool no_player_car = false;
};

// A window before it became an item.
struct VoiceWindowRecord {
    CalloutSessionIdentity identity;
    std::pair<std::uint64_t, std::uint64_t> stamps;
    VoiceGuards guards;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;          // start + 5 s, saturated
    std::uint64_t valid_until_us = 0;  // scheduler clock
    VoiceWindowFreshness fresh;
};

// The shared item: the scheduler holds it as the owner of its telemetry
// confirmation, the loop as the window it keeps fresh.
class VoiceWindowItem final : public ConfirmationOwner {
public:
    VoiceWindowItem(VoiceWindowRecord window, std::shared_ptr<const voice::ContextLease> lease, bool spanish);

    const VoiceWindowRecord& window() const { return window_; }
    const std::shared_ptr<const voice::ContextLease>& lease() const { return lease_; }
    bool spanish() const { return spanish_; }
    std::atomic<bool> active{true};

    // Active, guards holding, lease not revoked, before the window's end and,
    // under the item's lock (tried once), before its freshness ends.
    bool usable(std::uint64_t now_us) const;
    // Takes a newer sample (higher counter, later time), waiting for the lock.
    void advance(const VoiceWindowView& view, std::uint64_t now_us, std::uint64_t age_us);
    // Whether the notice of this window was already spoken.
    bool acknowledged() const { return acknowledged_.load(); }

    bool accepts(std::uint64_t now_ms) const override;
    // The one claim of the window's notice: true only for the first.
    bool accept_delivery(std::uint64_t remaining_ms) override;

private:
    VoiceWindowRecord window_;
    std::shared_ptr<const voice::ContextLease> lease_;
    bool spanish_ = false;
    mutable std::mutex lock_;
    VoiceWindowFreshness fresh_;
    std::atomic<bool> acknowledged_{false};
};

bool voice_window_usable(const VoiceWindowItem& item, std::uint64_t now_us);

struct SimStampEntry {
    std::pair<std::uint64_t, std::uint64_t> stamps{0, 0};
    bool done = false;  // latched off for the loop's life
};

struct VoiceWindowState {
    std::optional<VoiceWindowRecord> window;
    std::shared_ptr<VoiceWindowItem> item;
    bool handed = false;
    // What this tick hands the scheduler.
    std::shared_ptr<VoiceWindowItem> out;
    std::unordered_map<std::uint8_t, SimStampEntry> sim_stamps;
};

// Clears the window and the handed mark, and lets the item go after clearing
// its active flag.
void reset_voice_window(VoiceWindowState& state);
// Takes what was handed out, clearing its active flag.
void release_voice_window_out(VoiceWindowState& state);
// Takes what was handed out as the scheduler's telemetry confirmation; none
// when nothing was.
std::shared_ptr<TelemetryConfirmation> take_voice_window_out(VoiceWindowState& state);

struct VoiceWindowTick {
    const VoiceWindowView* view = nullptr;           // none: no live view
    const VoiceTickContext* context = nullptr;       // none: no voice context
    std::uint64_t now_us = 0;                        // live clock
    std::uint64_t now_ms = 0;                        // scheduler clock
};

// A window from a fresh view while a voice context exists: the live context
// started under 5 s ago, after the context's guards were known, and its newest
// sample is under 200 ms old; none otherwise.
std::optional<VoiceWindowRecord> build_voice_window(const VoiceWindowView& view, const VoiceTickContext* context,
                                                    std::uint64_t now_us, std::uint64_t now_ms);

// One tick of the window; `state.out` is then this tick's hand-out or none.
void step_voice_window(VoiceWindowState& state, const VoiceWindowTick& tick);

// What the loop keeps to read the view and the context: the first sample of
// the live context in force, and since when the host's permit was known.
struct VoiceSourceMemory {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stamps;
    std::uint64_t start_us = 0;
    std::weak_ptr<const voice::HostPermit> permit;
    std::uint64_t permit_seen_us = 0;
};

// The view of a committed frame: none without a live session and its frame.
std::optional<VoiceWindowView> voice_window_view(const readout::CommittedFrame& committed,
                                                 const CalloutSessionIdentity& identity, VoiceSourceMemory& memory);
// The voice context while the voice host is not stopping and grants a good
// permit; its lease only while the context slot is open, alive and holds an
// unrevoked one.
std::optional<VoiceTickContext> voice_tick_context(const voice::VoiceHost& host, std::uint64_t now_us,
                                                   VoiceSourceMemory& memory);

}  // namespace zv::callouts
