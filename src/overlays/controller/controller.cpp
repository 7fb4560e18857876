/*
 * Decides whether the in-game overlays are up and carries that out on one long-lived thread.
 * Callers change the atomic flags or the mailbox and then wake the thread, whose tick copies both,
 * decides, hands a presentation to the window or hides it, and publishes a status. Scripts and
 * presentations handed to the window carry a fence tied to the generation the tick read, so a
 * later arm or disarm makes them stale without a lock. What the tick remembers between passes
 * belongs to the thread alone; everything else is in `Shared`, which the thread keeps alive by
 * itself.
 */
#include "overlays/controller/controller.hpp"

#include "core/log.hpp"
#include "overlays/controller/controller_step.hpp"
#include "readout/lock.hpp"
#include "overlays/delivery/scene_window_host.hpp"
#include "readout/frame/visual_lane.hpp"
#include "overlays/delivery/widget_inputs.hpp"

#include <limits>
#include <tuple>

namespace zv::overlays {

namespace {

using core::log::Level;
using core::log::logger;

constexpr std::string_view kMailboxLock = "overlay controller mailbox";
constexpr std::string_view kRuntimeStatusLock = "overlay controller runtime status";
constexpr std::string_view kListenerLock = "overlay controller status listener";
constexpr std::string_view kStatusLock = "overlay controller status";
// The longest pause between ticks while armed or showing, and also how long the destructor waits
// for the thread before it detaches it.
constexpr auto kTickWait = std::chrono::milliseconds(100);

const auto& controller_log() { return logger<"overlays::controller">(); }

}  // namespace

// Gives "file:line:column", for example "a.cpp:12:5".
std::string caller_text(const Caller& caller) {
    return std::string(caller.file_name()) + ':' + std::to_string(caller.line()) + ':' +
           std::to_string(caller.column());
}

// ---- fences ---------------------------------------------------------------------

DeliveryFence::DeliveryFence(std::shared_ptr<const ControllerFlags> flags, std::uint64_t generation,
                             std::uint64_t delivery_generation, std::shared_ptr<const DeliveryCheck> delivery_check)
    : flags_(std::move(flags)),
      generation_(generation),
      delivery_generation_(delivery_generation),
      delivery_check_(std::move(delivery_check)) {}

// The generation is compared for equality, so being armed again is not enough: a fence taken at
// generation 1 stays refused after a disarm (2) and a new arm (3).
bool DeliveryFence::unsafe() const {
    return !flags_->armed.load() || flags_->editor_paused.load() || flags_->stopped.load() ||
           flags_->generation.load() != generation_;
}

FenceAnswer DeliveryFence::check() const {
    if (unsafe()) return {FenceVerdict::RefusedForSafety, "safety"};
    // The bridge's check replaces the delivery comparison below rather than adding to it. Both the
    // pointer and the callable behind it may be empty, so both are tested before the call.
    if (delivery_check_ && *delivery_check_) return (*delivery_check_)();
    if (flags_->delivery_generation.load() != delivery_generation_) return {FenceVerdict::Superseded, "delivery"};
    return {FenceVerdict::Current, "current"};
}

// Looser than `check`: a superseded or unverified answer still passes, and without a bridge check
// the delivery generation is not looked at. A newer state alone therefore does not stop a script
// that is already queued.
bool DeliveryFence::quick_check() const {
    if (unsafe()) return false;
    if (!delivery_check_ || !*delivery_check_) return true;
    return (*delivery_check_)().verdict != FenceVerdict::RefusedForSafety;
}

// ---- wake channel ---------------------------------------------------------------

void WakeChannel::send() {
    {
        const std::scoped_lock lock(mutex_);
        // One waiting message stands for several requests, and after `close` a send does nothing.
        if (pending_ || closed_) return;
        pending_ = true;
    }
    // The flag was set under the lock, so a thread about to wait sees it in its predicate and the
    // wake is not lost. Notifying after the unlock spares the woken thread from blocking on the
    // mutex.
    woken_.notify_one();
}

// Closing is permanent, but a message sent before it is still handed out first, because both waits
// look at `pending_` before they answer `Closed`.
void WakeChannel::close() {
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    woken_.notify_all();
}

WakeChannel::Wait WakeChannel::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakes and a message or close that came before the wait began;
    // in those last two cases it returns at once.
    const bool signalled = woken_.wait_for(lock, timeout, [&] { return pending_ || closed_; });
    if (pending_) {
        pending_ = false;
        return Wait::Woken;
    }
    if (closed_) return Wait::Closed;
    return signalled ? Wait::Woken : Wait::TimedOut;
}

WakeChannel::Wait WakeChannel::wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return pending_ || closed_; });
    // The exchange takes the message and tells whether there was one. The predicate let the thread
    // through, so without a message the channel must be closed.
    if (!std::exchange(pending_, false)) return Wait::Closed;
    return Wait::Woken;
}

// ---- shared state and the thread -------------------------------------------------

struct OverlayController::Shared {
    std::shared_ptr<const core::Clock> clock;
    // Shared ownership, because fences copied into the window's callbacks read these flags and may
    // outlive the controller.
    std::shared_ptr<ControllerFlags> flags = std::make_shared<ControllerFlags>();
    core::async::Mutex<ControllerMailbox> mailbox;
    core::async::Mutex<DecisionCategory> outcome{DecisionCategory::None};
    core::async::Mutex<OverlayRuntimeStatus> runtime_status;
    core::async::Mutex<StatusListener> listener;
    WakeChannel wake;
    // May be null, so each use in the tick tests it first.
    std::shared_ptr<SceneWindowHost> window;
    SimWindowObserve observe;
    std::shared_ptr<OverlayPerfCounters> perf;
    std::string rig_execution;
    // May be null; arm and disarm then wake only the controller's own thread.
    std::shared_ptr<core::WakeSignal> armings;
};

namespace {

// What identifies a delivered presentation: an equal one is not rebuilt.
struct ControllerPresentationKey {
    std::uint64_t sequence = 0;
    std::optional<core::SimulatorKind> sim;
    // Part of the key so that a simulator window that moved or changed size gets a new layout even
    // when the bridge state is the same.
    SimWindowObservation placement;
    bool operator==(const ControllerPresentationKey&) const = default;
};

// The decision's fields that are logged when they change.
struct ControllerDecisionRecord {
    DecisionCategory outcome = DecisionCategory::None;
    bool armed = false;
    bool editor_paused = false;
    bool stopped = false;
    bool fence_current = false;
    std::string fence;
    bool has_state = false;
    std::string overlay_status;
    std::string scene;
    bool delivery_fresh = false;
    std::string held;
    std::uint64_t generation = 0;
    // Logged, not compared: every bridge state has a new one.
    std::uint64_t delivery = 0;
    bool operator==(const ControllerDecisionRecord& other) const {
        // `std::tie` keeps references, so the record has to come in by reference: with a copy the
        // tuples would point at a dead object by the time they are compared.
        const auto key = [](const ControllerDecisionRecord& r) {
            return std::tie(r.outcome, r.armed, r.editor_paused, r.stopped, r.fence_current, r.fence, r.has_state,
                            r.overlay_status, r.scene, r.delivery_fresh, r.held, r.generation);
        };
        return key(*this) == key(other);
    }
};

// `at` and `delivered` mark the start of the running measuring interval, and `last` is the summary
// last reported, not the last one measured.
struct ControllerPerfMemory {
    std::optional<core::MonotonicTime> at;
    std::uint64_t delivered = 0;
    std::optional<OverlayPerf> last;
};

// Lives on the controller thread's stack and is passed from tick to tick, so it needs no lock.
struct TickMemory {
    StaticLane static_lane;
    std::optional<OverlayRuntimeStatus> last_published;
    std::optional<ControllerDecisionRecord> last_decision;
    // Stays true while a hide is being held back and after a failed handover, since the page still
    // shows something then; it falls only when the tick really hides.
    bool shown = false;
    std::optional<core::MonotonicTime> hidden_since;
    // Emptied on a hide, so the next show builds and hands over again even for an unchanged state.
    std::optional<ControllerPresentationKey> delivered;
    ControllerPerfMemory perf;
};

// A missing state gives "none", as does a value outside the listed phases.
std::string_view controller_phase_text(const BridgeState* state) {
    if (!state) return "none";
    switch (state->phase) {
        case BridgePhase::ready: return "ready";
        case BridgePhase::not_in_car: return "notInCar";
        case BridgePhase::live_stalled: return "liveStalled";
        case BridgePhase::sim_stalled: return "simStalled";
        case BridgePhase::waiting: return "waiting";
    }
    return "none";
}

std::uint64_t controller_elapsed_ns(core::MonotonicTime from, core::MonotonicTime to) {
    // Times out of order count as 0; a negative difference cast to unsigned would become a huge
    // duration and spoil the averages.
    return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count())
                     : 0;
}

// The presentation over `placement`, or the failure cause that stops it.
std::expected<void, std::string_view> controller_present(OverlayController::Shared& shared, TickMemory& memory,
                                              const std::shared_ptr<const BridgeState>& state, std::uint64_t sequence,
                                              const DeliveryFence& fence, const SimWindowObservation& placement,
                                              std::chrono::nanoseconds age) {
    SceneWindowHost& window = *shared.window;
    const ControllerPresentationKey key{sequence, state->sim, placement};
    // The tick comes round at least every 100 ms while armed, so an unchanged presentation on a
    // healthy window counts as shown without any work. If the window is gone, not ready or waiting
    // to hide, the same key is built again.
    if (memory.shown && memory.delivered == key && window.window_exists() && window.ready() && !window.needs_hide()) {
        return {};
    }
    const auto build_started = std::chrono::steady_clock::now();
    auto laid = lay_out_scene(*state, sequence, placement);
    // The causes "build", "frame" and "window" are matched by their text in `tick`, which treats
    // every other cause from here as the fence's. A new cause added here has to be added there
    // too.
    if (!laid) return std::unexpected(std::string_view("build"));
    shared.perf->overlay_state_ns.add(controller_elapsed_ns(build_started, std::chrono::steady_clock::now()));
    const auto age_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    if (!presentation_current(*state, age_ms)) return std::unexpected(std::string_view("frame"));
    // The layout took time, and a disarm may have come meanwhile, so the fence is asked again
    // before anything is handed over. A superseded answer goes through here; the window gets the
    // full check as well and can judge it later.
    const FenceAnswer again = fence.check();
    if (again.verdict == FenceVerdict::RefusedForSafety || again.verdict == FenceVerdict::Unverified) {
        return std::unexpected(again.verdict == FenceVerdict::Unverified ? std::string_view("unverified") : again.name);
    }
    const auto now = SceneClock::now();
    // The frame moves into shared const storage, so copies of the script callback share one frame
    // instead of each carrying it.
    auto frame = std::make_shared<const readout::OverlayFrame>(std::move(laid->frame));
    ScenePresentation presentation{
        .placement = {placement.x, placement.y, placement.width, placement.height},
        .expected = placement,
        .fence = {.check = [fence] { return fence.check().verdict; }, .quick = [fence] { return fence.quick_check(); }},
        .deadline = now + std::chrono::milliseconds(delivery_budget_ms(state->delivery).value_or(0)),
        .handed_over = now,
        .advance = [state, age_ms](SceneClock::duration since) {
            // Continues the state's age from where this tick measured it: 120 ms at the tick and
            // 40 ms passed in give 160 ms. A negative duration counts as 0, so the cast to
            // unsigned cannot wrap.
            return presentation_current(
                *state, age_ms + static_cast<std::uint64_t>(
                                     std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0)));
        },
        .build_script = [frame, perf = shared.perf](std::string_view language, std::size_t size_hint) {
            // Each call works on its own copy, so building the script again, for another language
            // say, starts from the same untouched frame.
            readout::OverlayFrame copy = *frame;
            auto script = readout::build_visual_lane_script(copy, language, size_hint);
            if (script) {
                perf->frame_bytes.add(script->size());
            } else {
                // A script that could not be built ends up in the status as a dropped frame,
                // through this counter.
                perf->over_cap_documents.fetch_add(1);
            }
            return script;
        },
    };
    // A true answer counts as a replaced presentation, which the summary adds to the dropped
    // frames.
    if (window.hand_over(std::move(presentation))) shared.perf->replaced_presentations.fetch_add(1);
    // The presentation is handed over before the window is built, so it is already there when the
    // window comes up. `may_build` can put off a build, which this tick reports as a failure.
    if (!window.window_exists()) {
        if (!window.may_build(now)) return std::unexpected(std::string_view("window"));
        if (!window.build_window(shared.rig_execution)) return std::unexpected(std::string_view("window"));
    }
    window.request_step();
    // Recorded only once every step went through. After any earlier return the old key stays, so
    // the next tick tries the whole handover again.
    memory.delivered = key;
    return {};
}

// The static assets the scene in use wants, queued for the window when
// they changed, were not sent for 5 s, or the window was rebuilt.
void controller_static_lane(OverlayController::Shared& shared, TickMemory& memory, const BridgeState& state,
                            const DeliveryFence& fence, core::MonotonicTime now) {
    // The scene is dereferenced without a test here; the caller must have checked that the state
    // is ready and has one.
    const readout::RuntimeFrameResult& result = state.committed.result;
    const auto requests = static_asset_requests(result.scene->widgets, state.reference_line, result.scene->sim,
                                                result.generation, result.context_revision);
    if (requests.empty()) return;
    // The page load count goes in so that the lane notices a rebuilt page, which has lost the
    // assets it was sent before.
    const StaticLaneOutcome outcome =
        memory.static_lane.step(requests, shared.window->counters().page_loads.load(), now);
    if (outcome.refused > 0) shared.perf->over_cap_documents.fetch_add(outcome.refused);
    if (outcome.warn) {
        core::log::event(logger<"overlays::static_lane">(), Level::warn,
                         "an overlay static asset is over its byte cap and was not sent",
                         {{"kind", std::string(kReferenceLineAssetKind)}, {"cap", kStaticAssetByteCap}});
    }
    if (outcome.queue.empty()) return;
    for (const auto& [kind, script] : outcome.queue) {
        // Each script carries its own copy of the fence, so one queued before a disarm is refused
        // when the window comes to evaluate it.
        shared.window->queue_static_script(*script, {.check = [fence] { return fence.check().verdict; },
                                                     .quick = [fence] { return fence.quick_check(); }});
    }
    // One flush for the whole batch, asked for after the last script is queued.
    shared.window->request_flush();
}

// Drops what waits to be shown and lets the window's step hide it (destroy
// it when the overlays are off).
void controller_hide_window(OverlayController::Shared& shared, bool tear_down) {
    if (!shared.window) return;
    // Set before the step is requested further down, so that this very step finds it.
    if (tear_down) shared.window->set_tear_down();
    shared.window->clear_window_failed();
    shared.window->drop_pending();
    if (shared.window->window_exists()) shared.window->request_step();
}

// An average counts as moved from a tenth of its old value: 200 to 219 does not (190 < 200), 200
// to 220 does (200 >= 200). A change of the maximum counts however small. The base is at least 1,
// so 0 to 0 is no move while 0 to 1 is.
bool controller_perf_moved(const PerfPair& was, const PerfPair& now) {
    const std::uint64_t base = std::max<std::uint64_t>(was.avg, 1);
    // The smaller is taken from the larger because the values are unsigned and would wrap the
    // other way round.
    const std::uint64_t moved = was.avg > now.avg ? was.avg - now.avg : now.avg - was.avg;
    return was.max != now.max || moved * 10 >= base;
}

// The delivery rate follows the same tenth rule: 60 to 55 stays quiet (50 < 60), 60 to 54 counts
// (60 >= 60). A single further dropped frame is enough by itself.
bool controller_perf_differs(const OverlayPerf& was, const OverlayPerf& now) {
    const std::uint64_t base = std::max<std::uint64_t>(was.deliveries_per_s, 1);
    const std::uint64_t rate = was.deliveries_per_s > now.deliveries_per_s ? was.deliveries_per_s - now.deliveries_per_s
                                                                           : now.deliveries_per_s - was.deliveries_per_s;
    return controller_perf_moved(was.overlay_state_us, now.overlay_state_us) || controller_perf_moved(was.frame_build_us, now.frame_build_us) ||
           controller_perf_moved(was.dispatch_us, now.dispatch_us) || controller_perf_moved(was.frame_bytes, now.frame_bytes) ||
           rate * 10 >= base || was.dropped_frames != now.dropped_frames;
}

// A new summary when one is due and it moved noticeably; none otherwise.
std::optional<OverlayPerf> controller_perf_summary(OverlayController::Shared& shared, ControllerPerfMemory& memory,
                                        core::MonotonicTime now) {
    // The first call only starts the interval; there is nothing to measure against yet.
    if (!memory.at) {
        memory.at = now;
        return std::nullopt;
    }
    if (now - *memory.at < std::chrono::seconds(1)) return std::nullopt;
    const OverlayPerfCounters& perf = *shared.perf;
    const std::uint64_t delivered = shared.window ? shared.window->counters().deliveries.load() : 0;
    const auto pair_us = [](const PerfCounter& c) {
        const PerfPair p = c.pair();
        return PerfPair{ns_to_us(p.avg), ns_to_us(p.max)};
    };
    const std::uint64_t window_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *memory.at).count(), 1));
    // Half the interval is added before the division to round to the nearest: 59 deliveries in
    // 1020 ms give 59510 / 1020 = 58, where the exact rate is about 57.8. A counter below the
    // remembered one gives 0 instead of wrapping. The dropped frames are the counters' totals, not
    // the change in this interval.
    OverlayPerf summary{
        .overlay_state_us = pair_us(perf.overlay_state_ns),
        .frame_build_us = pair_us(perf.frame_build_ns),
        .dispatch_us = pair_us(perf.dispatch_ns),
        .frame_bytes = perf.frame_bytes.pair(),
        .deliveries_per_s = ((delivered > memory.delivered ? delivered - memory.delivered : 0) * 1000 + window_ms / 2) /
                            window_ms,
        .dropped_frames = perf.replaced_presentations.load() + perf.over_cap_documents.load() + perf.failed_handovers.load(),
    };
    // The interval starts afresh even when the summary is withheld below, so the next rate covers
    // only its own span.
    memory.at = now;
    memory.delivered = delivered;
    if (summary == OverlayPerf{}) return std::nullopt;
    // Compared with the last summary reported, so slow drift adds up: a rate going 100, 105, 110
    // is reported at 110, though no single step reached a tenth.
    if (memory.last && !controller_perf_differs(*memory.last, summary)) return std::nullopt;
    memory.last = summary;
    return summary;
}

// One pass of the controller: copy the inputs, queue static assets, decide, then show, hold or
// hide, and last log and publish what changed. It runs only on the controller thread.
void tick(OverlayController::Shared& shared, TickMemory& memory) {
    std::shared_ptr<const BridgeState> state;
    std::shared_ptr<const DeliveryCheck> check;
    std::uint64_t sequence = 0;
    std::optional<core::MonotonicTime> posted_at;
    {
        // The four fields are copied under one lock so that they belong together, and the lock is
        // released before the layout, which would otherwise hold up whoever posts the next state.
        auto mailbox = readout::lock_named(shared.mailbox, kMailboxLock);
        state = mailbox->bridge_state;
        check = mailbox->delivery_check;
        sequence = mailbox->sequence;
        posted_at = mailbox->posted_at;
    }
    ControllerFlags& flags = *shared.flags;
    // Read once and kept: the fence is built on it, and the end of the tick compares it again to
    // notice an arm or disarm that came during the pass.
    const std::uint64_t generation = flags.generation.load();
    const DeliveryFence fence(shared.flags, generation, flags.delivery_generation.load(), std::move(check));
    const auto now = shared.clock->monotonic_now();
    const auto steady_now = std::chrono::steady_clock::now();
    // The age runs on the steady clock, while `now` from the controller's own clock times the hold
    // and the summaries. Without a post, or with one later than this reading, the age is 0.
    const auto age = posted_at && steady_now > *posted_at ? steady_now - *posted_at : std::chrono::nanoseconds(0);

    // Runs ahead of the decision, so a ready scene's assets are queued even on a tick that ends up
    // hiding. These tests also guarantee the scene that `controller_static_lane` dereferences.
    if (state && shared.window && state->phase == BridgePhase::ready && state->scene_id &&
        state->committed.result.scene && fence.quick_check()) {
        controller_static_lane(shared, memory, *state, fence, now);
    }

    const FenceAnswer answer = fence.check();
    const bool fresh = state && bridge_state_fresh(state->delivery, age);
    // The state may be null here. A `Shown` decision must come with both a state and a placement,
    // since the handover dereferences them untested.
    OverlayDecision decision = decide_overlay(answer, state.get(), fresh, shared.observe);
    if (decision.category == DecisionCategory::Shown) {
        const auto shown = shared.window
                               ? controller_present(shared, memory, state, sequence, fence, *decision.placement, age)
                               : std::expected<void, std::string_view>(std::unexpected(std::string_view("window")));
        if (!shown) {
            // A refusal by the fence becomes a `Fence` decision and takes the hold or hide path
            // below; the three handover causes become `Failure`, which leaves the page as it is.
            // Both count as failed handovers.
            const bool fence_cause = shown.error() != "build" && shown.error() != "frame" && shown.error() != "window";
            decision.category = fence_cause ? DecisionCategory::Fence : DecisionCategory::Failure;
            decision.cause = shown.error();
            shared.perf->failed_handovers.fetch_add(1);
        }
    }

    const bool active = flags.armed.load() && !flags.stopped.load();
    std::string held;
    if (decision.category == DecisionCategory::Shown) {
        memory.shown = true;
        // A failed observer is the exception among the failures: it takes the hold or hide path
        // below.
        memory.hidden_since.reset();
    } else if (decision.category == DecisionCategory::Failure && decision.cause != "observer") {
        // A presentation that could not be handed over hides nothing: the
        // page keeps what it shows until a later tick decides otherwise.
    } else {
        const bool may_hold = memory.shown && overlay_cause_held(decision.cause);
        // Set only on the first held tick, so the hold runs from there and neither later ticks nor
        // another held cause extend it.
        if (may_hold && !memory.hidden_since) memory.hidden_since = now;
        // The limit itself still holds. When holding is not allowed the left side is false, so the
        // possibly empty time is never read.
        if (may_hold && now - *memory.hidden_since <= kOverlayHold) {
            held = decision.cause;
        } else {
            if (memory.shown) {
                const std::string status(controller_phase_text(state.get()));
                // A warning needs both a hold that ran out and a cause the driver could notice;
                // every other hide is ordinary and logged as info.
                if (may_hold && overlay_cause_seen_by_driver(decision.cause)) {
                    if (shared.window) shared.window->note_hidden_from_driver();
                    core::log::event(controller_log(), Level::warn, "overlay hidden from a driver who could see it",
                                     {{"cause", std::string(decision.cause)}, {"status", status}});
                } else {
                    core::log::event(controller_log(), Level::info, "overlay hidden",
                                     {{"cause", std::string(decision.cause)}, {"status", status}});
                }
            }
            // Clearing all three makes the next show start clean, with a fresh hold and a full
            // handover.
            memory.shown = false;
            memory.hidden_since.reset();
            memory.delivered.reset();
            // Reached on each hidden tick, not just the first. Disarmed or stopped overlays lose
            // their window, while an editor pause or another cause only hides it and keeps it for
            // a quick return.
            controller_hide_window(shared, !active);
        }
    }

    ControllerDecisionRecord record{
        .outcome = decision.category,
        .armed = flags.armed.load(),
        .editor_paused = flags.editor_paused.load(),
        .stopped = flags.stopped.load(),
        .fence_current = answer.verdict == FenceVerdict::Current,
        .fence = std::string(answer.name),
        .has_state = state != nullptr,
        .overlay_status = std::string(controller_phase_text(state.get())),
        .scene = state && state->scene_id ? *state->scene_id : std::string(),
        .delivery_fresh = fresh,
        .held = held,
        .generation = state ? state->scope_generation : 0,
        .delivery = sequence,
    };
    // The empty record of the first tick differs from any decision, so the first one is logged.
    // The cause and the ages are written along with it but do not trigger an entry by themselves.
    if (memory.last_decision != record) {
        core::log::event(
            controller_log(), Level::info, "overlay controller decision changed",
            {{"outcome", static_cast<int>(record.outcome)}, {"cause", std::string(decision.cause)},
             {"armed", record.armed}, {"editor_paused", record.editor_paused}, {"stopped", record.stopped},
             {"fence_current", record.fence_current}, {"fence", record.fence}, {"has_state", record.has_state},
             {"overlay_status", record.overlay_status}, {"scene", record.scene}, {"delivery_fresh", record.delivery_fresh},
             {"held", record.held}, {"generation", record.generation}, {"delivery", record.delivery},
             {"age_ms", state && state->delivery ? state->delivery->age_ms : 0},
             {"stale_after_ms", state && state->delivery ? state->delivery->stale_after_ms : 0},
             {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count())}});
        memory.last_decision = std::move(record);
    }

    OverlayRuntimeStatus status;
    status.armed = active;
    status.state = overlay_status_state(active, flags.hidden_by_request.load(), decision.category,
                                        state ? std::optional(state->phase) : std::nullopt,
                                        shared.window && shared.window->window_failed());
    // While disarmed or stopped the status says nothing of the simulator, scene or session, even
    // if a state is still at hand.
    if (active && state) {
        if (state->phase == BridgePhase::ready || state->phase == BridgePhase::sim_stalled) status.sim = state->sim;
        const bool moded = decision.category == DecisionCategory::Qualification ||
                           decision.category == DecisionCategory::Shown || decision.category == DecisionCategory::Failure;
        if (moded) status.window_mode = decision.window_mode;
        status.scene_id = state->scene_id;
        status.session_kind = overlay_status_session_kind(*state);
    }
    status.updated_at_ms = unix_time_ms(shared.clock->wall_now());
    std::optional<OverlayPerf> summary = controller_perf_summary(shared, memory.perf, now);
    // A status published for another reason still carries the last reported summary, so the
    // figures do not vanish from it in between.
    status.perf = summary ? summary : memory.perf.last;
    const bool publish =
        !memory.last_published || !same_status_members(*memory.last_published, status) || summary.has_value();
    {
        // With the listener's lock before the status lock (a new listener),
        // the only nestings of the overlay locks, always in this order.
        auto outcome = readout::lock_named(shared.outcome, kStatusLock);
        // A disarm since this tick read the flags zeroed the outcome after
        // moving the generation on: what this tick decided must not bring it back.
        const bool current = active && flags.generation.load() == generation;
        *outcome = current ? decision.category : DecisionCategory::None;
        // Stored before the listener is called, so a listener that asks for `runtime_status` finds
        // this status or a newer one.
        if (publish) *readout::lock_named(shared.runtime_status, kRuntimeStatusLock) = status;
    }
    // The outcome above is written on every tick, published or not.
    if (!publish) return;
    memory.last_published = status;
    // Called through a copy with the lock released, so a slow listener does not hold up whoever
    // replaces or clears it.
    StatusListener listener = *readout::lock_named(shared.listener, kListenerLock);
    if (listener) listener(status);
}

void run_controller(const std::shared_ptr<OverlayController::Shared>& shared) {
    TickMemory memory;
    while (!shared->flags->stopped.load()) {
        tick(*shared, memory);
        // Disarmed with nothing on screen, a tick has nothing to decide until
        // an arm, a hide, a bridge state or the stop, each of which wakes it;
        // otherwise it looks again at least every 100 ms.
        const bool at_rest = !shared->flags->armed.load() && !memory.shown;
        // An arm that comes between the test above and this wait is not lost: it sets its flag
        // before it sends, and the waiting message ends the wait at once.
        const WakeChannel::Wait woke = at_rest ? shared->wake.wait() : shared->wake.wait_for(kTickWait);
        if (woke == WakeChannel::Wait::Closed) break;
    }
    // On the way out the window goes with the overlays.
    controller_hide_window(*shared, true);
}

}  // namespace

OverlayController::OverlayController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// `Shared` is filled completely before the thread starts, since the thread reads the clock,
// window, observer and counters without a lock.
std::expected<std::shared_ptr<OverlayController>, std::string> OverlayController::start(ControllerParts parts) {
    auto shared = std::make_shared<Shared>();
    shared->clock = std::move(parts.clock);
    shared->window = std::move(parts.window);
    shared->observe = std::move(parts.observe);
    // Replaced when null because the tick dereferences the counters without testing them.
    shared->perf = parts.perf ? std::move(parts.perf) : std::make_shared<OverlayPerfCounters>();
    shared->rig_execution = std::move(parts.rig_execution);
    shared->armings = std::move(parts.armings);
    *shared->runtime_status.lock() = default_overlay_runtime_status(unix_time_ms(shared->clock->wall_now()));
    // The constructor is private, which `std::make_shared` cannot reach.
    std::shared_ptr<OverlayController> controller(new OverlayController(shared));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds the shared state and its done flag but not the controller, so it does not
    // keep the handle alive and can finish after the handle is gone.
    auto thread = parts.start_thread([shared, done] {
        // An exception leaving a thread's function would end the whole process; here it is logged
        // and the done flag is still raised.
        try {
            run_controller(shared);
        } catch (...) {
            core::log::event(controller_log(), Level::error, "overlay controller thread ended abnormally");
        }
        done->store(true, std::memory_order_release);
    });
    // The controller made above is destroyed on this path. Its thread is not joinable, so its
    // destructor returns before it touches the done flag, which is still null.
    if (!thread) return std::unexpected(std::move(thread.error()));
    controller->thread_ = std::move(*thread);
    controller->thread_done_ = std::move(done);
    return controller;
}

OverlayController::~OverlayController() {
    // Nothing is published past the handle's life, and the handle is the
    // thread's only sender: without it the thread ends at its next wait.
    *readout::lock_named(shared_->listener, kListenerLock) = nullptr;
    // Ends even the wait without a time-out of a thread at rest; a tick already running finishes
    // first.
    shared_->wake.close();
    const std::scoped_lock lock(thread_mutex_);
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + kTickWait;
    while (!thread_done_->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Once the flag is up the join has next to nothing to wait for. Otherwise the thread is
    // detached, because destroying a joinable `std::thread` terminates the program, and it runs on
    // with its own hold on `Shared`.
    if (thread_done_->load(std::memory_order_acquire)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

ArmOutcome OverlayController::arm(const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    const std::string where = caller_text(caller);
    if (flags.stopped.load()) {
        core::log::event(controller_log(), Level::warn, "overlay arm refused: the controller is stopped",
                         {{"caller", where}});
        return ArmOutcome::Refused;
    }
    // An explicit arm uses up a pending resume, so a later Live start does not arm a second time.
    flags.resume_on_live_start.store(false);
    // Raised before `armed` is set, so a fence from an older generation is already stale at the
    // moment the flag turns true.
    flags.generation.fetch_add(1);
    const bool was_armed = flags.armed.exchange(true);
    flags.hidden_by_request.store(false);
    core::log::event(controller_log(), Level::info, "overlay controller armed",
                     {{"caller", where}, {"was_armed", was_armed}});
    // A thread at rest waits without a time-out, so without this message it would not notice the
    // arm.
    shared_->wake.send();
    if (shared_->armings) shared_->armings->notify();
    return ArmOutcome::Armed;
}

void OverlayController::disarm(bool resume_on_live_start, const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    const std::string where = caller_text(caller);
    // The exchange tells whether this call did the disarming, so of two racing calls only one
    // records why the overlays went down.
    if (flags.armed.exchange(false)) {
        if (!resume_on_live_start) flags.hidden_by_request.store(true);
        flags.resume_on_live_start.store(resume_on_live_start);
        core::log::event(controller_log(), Level::info, "overlay controller disarmed",
                         {{"caller", where}, {"resume_on_live_start", resume_on_live_start}});
    } else {
        // Never creates a pending resume; an explicit hide cancels one.
        flags.resume_on_live_start.store(flags.resume_on_live_start.load() && resume_on_live_start);
        core::log::event(controller_log(), Level::debug, "overlay hide requested while not armed",
                         {{"caller", where}});
    }
    // Moved on before the outcome is cleared. The other way round, a running tick could still find
    // its own generation and write its decision over the cleared outcome.
    flags.generation.fetch_add(1);
    {
        // Drops the state along with its check, so nothing from before the hide is shown after a
        // re-arm; the bridge has to post again.
        auto mailbox = readout::lock_named(shared_->mailbox, kMailboxLock);
        mailbox->bridge_state.reset();
        mailbox->delivery_check.reset();
    }
    *readout::lock_named(shared_->outcome, kStatusLock) = DecisionCategory::None;
    shared_->wake.send();
    if (shared_->armings) shared_->armings->notify();
}

void OverlayController::rearm_after_live_restart(const Caller& caller) {
    ControllerFlags& flags = *shared_->flags;
    // The exchange consumes the request, so two Live starts after one disarm arm only once.
    if (flags.resume_on_live_start.exchange(false)) {
        core::log::event(controller_log(), Level::info, "overlay controller re-arming after Live restarted",
                         {{"caller", caller_text(caller)}});
        arm(caller);
    } else {
        core::log::event(controller_log(), Level::info, "Live started; no overlay arm to resume",
                         {{"caller", caller_text(caller)}, {"armed", flags.armed.load()}});
    }
}

// Stopping is final: nothing here clears `stopped`, and every later `arm` is refused.
bool OverlayController::stop(std::chrono::milliseconds timeout) {
    // Taken first, so time spent on the locks in `disarm` counts against the caller's limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    disarm(false);
    shared_->flags->stopped.store(true);
    // Needed besides the message from `disarm`: the thread may have used that one up before
    // `stopped` was set, and at rest it would then wait with no time-out.
    shared_->wake.send();
    const std::scoped_lock lock(thread_mutex_);
    return readout::join_overlay_thread(thread_, *thread_done_, deadline);
}

const std::shared_ptr<ControllerFlags>& OverlayController::flags() const { return shared_->flags; }

// The reference points into `Shared`, so the caller has to keep the controller while using it.
core::async::Mutex<ControllerMailbox>& OverlayController::mailbox() const { return shared_->mailbox; }

DecisionCategory OverlayController::recorded_outcome() const { return *readout::lock_named(shared_->outcome, kStatusLock); }

OverlayRuntimeStatus OverlayController::runtime_status() const {
    return *readout::lock_named(shared_->runtime_status, kRuntimeStatusLock);
}

void OverlayController::set_status_listener(StatusListener listener) {
    // The new listener hears the status published before it came first: the
    // controller's thread may have published already. Held under the
    // listener's lock so that a status the thread publishes meanwhile comes after.
    auto held = readout::lock_named(shared_->listener, kListenerLock);
    *held = std::move(listener);
    // An empty listener just removes the old one.
    if (!*held) return;
    // The status lock is let go at the end of this statement, but the listener's lock stays held
    // through the call below, so the controller's thread waits to publish until the listener
    // returns.
    const OverlayRuntimeStatus current = *readout::lock_named(shared_->runtime_status, kRuntimeStatusLock);
    (*held)(current);
}

void OverlayController::wake() { shared_->wake.send(); }

}  // namespace zv::overlays
