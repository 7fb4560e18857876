#include "overlays/bridge/bridge.hpp"

#include <algorithm>
#include <limits>
#include <stop_token>
#include <tuple>

#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "core/wake_signal.hpp"
#include "overlays/bridge/bridge_params.hpp"
#include "overlays/bridge/bridge_widget_trace.hpp"
#include "readout/lock.hpp"
#include "overlays/delivery/scene_window_host.hpp"

namespace zv::overlays {

namespace {

using core::log::Level;
using core::log::logger;

constexpr auto kBridgeVisualEvery = std::chrono::milliseconds(100);
constexpr auto kBridgeVisualAtMost = std::chrono::milliseconds(25);
constexpr auto kBridgeNoKernelWait = std::chrono::milliseconds(100);
constexpr std::string_view kBridgeMailboxLock = "overlay controller mailbox";
constexpr std::chrono::nanoseconds kBridgeFastLaneSlow{33'333'000};

const auto& bridge_log() { return logger<"overlays::app_host">(); }

std::uint64_t bridge_saturating_inc(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

BridgePhase bridge_phase(readout::FrameResultStatus status) {
    switch (status) {
        case readout::FrameResultStatus::scene_chosen: return BridgePhase::ready;
        case readout::FrameResultStatus::not_race_ready: return BridgePhase::not_in_car;
        case readout::FrameResultStatus::live_error: return BridgePhase::live_stalled;
        case readout::FrameResultStatus::live_lapsed: return BridgePhase::sim_stalled;
        default: return BridgePhase::waiting;
    }
}

BridgeState make_bridge_state(readout::CommittedFrame committed, const readout::SceneSettings* document) {
    BridgeState state;
    const readout::RuntimeFrameResult& result = committed.result;
    state.phase = bridge_phase(result.status);
    if (result.session) state.sim = result.session->sim;
    if (result.valid()) {
        state.delivery = BridgeDelivery{
            .age_ms = result.freshness.age_ms,
            .stale_after_ms = result.freshness.budget_ms,
            .untimed = result.freshness.ended || result.freshness.expired,
            .session_type = result.session_type,
            .race_ready = result.race_ready,
        };
    }
    if (committed.status) {
        state.scope_generation = committed.status->generation;
        state.context_revision = committed.status->context_revision;
        state.revision = committed.status->revision;
    }
    if (document) state.settings_revision = document->revision;
    if (result.scene) {
        if (const readout::Scene* scene = readout::find_scene(document, result.scene->sim, result.scene->session_kind)) {
            state.scene_id = scene->id;
            state.scene_text = scene->text;
        }
    }
    state.committed = std::move(committed);
    return state;
}

DeliveryCheck bridge_delivery_check(std::function<live::SharedStatus()> published, std::uint64_t generation,
                                    std::uint64_t context_revision) {
    return [published = std::move(published), generation, context_revision]() -> FenceAnswer {
        const live::SharedStatus status = published ? published() : nullptr;
        if (!status || !status->session) return {FenceVerdict::RefusedForSafety, "inactive"};
        if (status->generation != generation) return {FenceVerdict::RefusedForSafety, "session"};
        if (status->context_revision != context_revision) return {FenceVerdict::RefusedForSafety, "context"};
        return {FenceVerdict::Current, "current"};
    };
}

std::string_view bridge_post_name(BridgePost post) {
    switch (post) {
        case BridgePost::Posted: return "Accepted";
        case BridgePost::Closed: return "Closed";
        case BridgePost::NativeScopeChanged: return "NativeScopeChanged";
        case BridgePost::OlderScope: return "OlderScope";
    }
    return "Closed";
}

BridgePost post_bridge_state(OverlayController& controller, std::shared_ptr<const BridgeState> state,
                             DeliveryCheck check, OverlayPerfCounters& perf) {
    if (controller.flags()->stopped.load()) return BridgePost::Closed;
    const auto current = [&] { return !check || check().verdict == FenceVerdict::Current; };
    if (!current()) {
        perf.failed_handovers.fetch_add(1);
        return BridgePost::NativeScopeChanged;
    }
    {
        auto mailbox = readout::lock_named(controller.mailbox(), kBridgeMailboxLock);
        if (!current()) {
            perf.failed_handovers.fetch_add(1);
            return BridgePost::NativeScopeChanged;
        }
        if (const auto& held = mailbox->bridge_state) {
            if (state->scope_generation == held->scope_generation) {
                const bool older = state->context_revision < held->context_revision ||
                                   (state->context_revision == held->context_revision && state->revision < held->revision);
                if (older) {
                    perf.failed_handovers.fetch_add(1);
                    return BridgePost::OlderScope;
                }
            } else if (state->scope_generation > held->scope_generation) {
                // The counters describe the scope they were taken in.
                perf.reset();
            } else {
                perf.failed_handovers.fetch_add(1);
                return BridgePost::OlderScope;
            }
        }
        mailbox->bridge_state = std::move(state);
        mailbox->delivery_check = std::make_shared<const DeliveryCheck>(std::move(check));
        mailbox->sequence = bridge_saturating_inc(mailbox->sequence);
        mailbox->posted_at = core::MonotonicTime(std::chrono::steady_clock::now());
        controller.flags()->delivery_generation.fetch_add(1);
    }
    // A disarmed controller has nothing to present: the state waits in the
    // mailbox for the arm, whose own wake finds it. Read after the store, so
    // an arm meanwhile is either seen here or wakes the controller after it.
    if (controller.flags()->armed.load()) controller.wake();
    return BridgePost::Posted;
}

core::RigDiagnostic bridge_diagnostic(core::RigReason reason, const readout::RuntimeSessionKey* source) {
    core::RigDiagnostic record;
    record.boundary = core::RigBoundary::bridge;
    record.reason = reason;
    record.sim = "unknown";
    if (!source) return record;
    const std::string_view sim = core::simulator_kind_text(source->sim);
    record.sim = std::string(core::rig_sim_label(sim));
    record.ids.push_back(core::rig_identifier("source", std::string(sim) + ":" + std::to_string(source->generation) +
                                                            ":" + std::to_string(source->context_revision)));
    return record;
}

void DeliveryHealth::update(std::optional<DeliveryNote> note) {
    if (!note) {
        if (!held_) return;
        core::log::event(bridge_log(), Level::info, "overlay bridge delivers again", {{"previous", *held_}});
        held_.reset();
        return;
    }
    if (held_ == note->text) return;
    core::log::event(bridge_log(), note->idle ? Level::debug : Level::warn, "overlay bridge is not delivering",
                     {{"note", note->text}});
    held_ = std::move(note->text);
}

bool scene_shows_strategy(const std::optional<readout::ChosenScene>& scene) {
    if (!scene) return false;
    return std::ranges::any_of(scene->widgets,
                               [](const readout::Widget& widget) { return widget.enabled && widget.kind == readout::WidgetKind::Strategy; });
}

bool trace_batch_may_go(const ControllerFlags& flags, const std::shared_ptr<const DeliveryCheck>& check) {
    if (!flags.armed.load() || flags.editor_paused.load() || flags.stopped.load()) return false;
    return !check || !*check || (*check)().verdict == FenceVerdict::Current;
}

bool trace_stamp_changed(const BridgeClock::Stamp& held, const BridgeClock::Stamp& next) {
    if (held.presence == BridgeClock::kNeverRead || next.presence == BridgeClock::kNeverRead) return false;
    if (held.presence == 0 && next.presence == 0) return false;
    if (held.identity != next.identity || held.presence != next.presence) return true;
    return held.sequence != next.sequence;
}

BridgeClock::Stamp bridge_stamp(const kernel::OverlayTraceCell* tap) {
    return tap ? kernel::read_trace_stamp(*tap) : BridgeClock::Stamp{.presence = BridgeClock::kNeverRead};
}

bool BridgeClock::visual_due(const Stamp& now_stamp, core::MonotonicTime now, bool fresh) {
    bool due = !last_visual || now - *last_visual >= kBridgeVisualEvery;
    if (!due && fresh && trace_stamp_changed(stamp, now_stamp)) due = now - *last_visual >= kBridgeVisualAtMost;
    if (due) {
        last_visual = now;
        stamp = now_stamp;
    }
    return due;
}

bool BridgeClock::may_be_due(core::MonotonicTime now) const {
    return !last_visual || now - *last_visual >= kBridgeVisualAtMost;
}

BridgeClock::Wait BridgeClock::next_wait(core::MonotonicTime now, std::optional<core::MonotonicTime> fast_lane_due,
                                         std::chrono::nanoseconds period) const {
    // Without a visual frame yet the next pass builds one: the floor is now.
    const core::MonotonicTime floor = last_visual ? *last_visual + kBridgeVisualEvery : now;
    const core::MonotonicTime limit = fast_lane_due ? std::min(*fast_lane_due, floor) : floor;
    const core::MonotonicTime longest = now + (fast_lane_due ? period : std::chrono::nanoseconds(kBridgeVisualEvery));
    const bool spacing_passed = !fast_lane_due || may_be_due(now);
    return {.until = std::clamp(limit, now + std::chrono::milliseconds(1), longest),
            .heard_from = spacing_passed ? now : *last_visual + kBridgeVisualAtMost};
}

BridgeClock::Wait BridgeClock::visual_wait(core::MonotonicTime now) const {
    const core::MonotonicTime floor = last_visual ? *last_visual + kBridgeVisualEvery : now;
    return {.until = std::clamp(floor, now + std::chrono::milliseconds(1), now + kBridgeVisualEvery),
            .heard_from = may_be_due(now) ? now : *last_visual + kBridgeVisualAtMost};
}

void publish_callout_card(readout::CommittedFrame& committed, std::optional<readout::CalloutCardState> card) {
    // An idle card without a message is what the widget shows of no card: no copy for it.
    if (card && !card->message && card->state == readout::CardState::idle) card.reset();
    if (!committed.context || (!card && !committed.context->callout_card)) return;
    auto context = std::make_shared<readout::RuntimeContext>(*committed.context);
    context->callout_card = std::move(card);
    committed.context = std::move(context);
}

// ---- the thread ------------------------------------------------------------------

struct OverlayBridge::Shared {
    BridgeParts parts;
    // Requested once; it also ends the thread's wait.
    std::stop_source stop;
    std::shared_ptr<readout::OverlayStrategyWorker> strategy;
};

namespace {

// The last rig record the bridge built, kept with what it was built from:
// the same reason and live context give the same record, and its source
// identifier is a digest not worth taking again every frame.
struct BridgeReportMemo {
    core::RigReason reason{};
    std::optional<std::tuple<live::SimulatorKind, std::uint64_t, std::uint64_t>> source;
    core::RigDiagnostic record;
};

struct BridgeMemory {
    BridgeClock clock;
    std::optional<BridgeReportMemo> report;
    readout::OverlayRuntimeCache cache;
    DeliveryHealth health;
    WidgetTraceLog widgets;
    TraceTake trace;
    KernelParameterFollower parameters;
    std::chrono::nanoseconds period = kBridgeFastLaneSlow;
    std::optional<core::MonotonicTime> last_fast_lane;
    // The last fast-lane pass took no sample and no live frame woke the
    // thread since: the tap holds nothing new until one comes.
    bool fast_lane_quiet = false;
    // The call-out loop, taken from the parts for the thread's life.
    readout::CalloutLoop callouts;
    // Set when the runtime starts over; the next call-out pass reads and clears it.
    bool callouts_reset = false;
    // The last pass read a live status with a session.
    bool live_session = false;
};

// True when the tap had new samples.
bool bridge_fast_lane(const BridgeParts& parts, BridgeMemory& memory) {
    if (!memory.cache.trace_cell) return false;
    const auto drain = drain_trace_cell(*memory.cache.trace_cell, memory.trace);
    if (!drain || drain->samples.empty()) return false;
    // Each batch's fence is looked at before it is built: a batch nobody
    // takes (no window, not armed) is numbered but never built.
    std::shared_ptr<const DeliveryCheck> check;
    std::shared_ptr<const ControllerFlags> flags;
    const auto wanted = [&] {
        if (!parts.window) return false;
        check = readout::lock_named(parts.controller->mailbox(), kBridgeMailboxLock)->delivery_check;
        flags = parts.controller->flags();
        return trace_batch_may_go(*flags, check);
    };
    for_each_trace_batch(*drain, memory.trace, wanted, [&](OverlayTraceFrame batch) {
        parts.window->enqueue_trace_batch(std::move(batch), [flags, check] { return trace_batch_may_go(*flags, check); });
    });
    return true;
}

// The kernel's parameters follow the scene, and the fast lane the traces
// they switch on. The live generation rides with the parameters: a new live
// run gets them pushed again even when the scene stayed the same.
void bridge_follow_scene(const BridgeParts& parts, BridgeMemory& memory, const BridgeState& state) {
    const std::optional<readout::ChosenScene>& scene = state.committed.result.scene;
    const std::uint64_t generation = state.committed.status ? state.committed.status->generation : 0;
    const BridgeKernelParameters wanted =
        memory.parameters.follow(*parts.sources.kernel, state.scene_id, scene, generation);
    const auto period = fast_lane_period(wanted.tap);
    if (period == memory.period) return;
    memory.period = period;
    core::log::event(bridge_log(), Level::info, "overlay fast lane follows the scene",
                     {{"period_ms", std::chrono::duration_cast<std::chrono::milliseconds>(period).count()}});
}

// The runtime's live caches start again; the kernel's trace cell stays.
void reset_bridge_runtime(BridgeMemory& memory) {
    auto cell = std::move(memory.cache.trace_cell);
    memory.cache = readout::OverlayRuntimeCache{};
    memory.cache.trace_cell = std::move(cell);
    memory.callouts_reset = true;
}

// One call-out pass: the loop sees the frame (or that there is none) and
// answers the card the frame then shows.
std::optional<readout::CalloutCardState> bridge_callout_pass(BridgeMemory& memory, const readout::CommittedFrame* committed,
                                                    const readout::SceneSettings* document) {
    if (!memory.callouts) return std::nullopt;
    readout::CalloutPass pass{committed, document, bridge_stamp(memory.cache.trace_cell.get()), memory.callouts_reset};
    memory.callouts_reset = false;
    return memory.callouts(pass);
}

void bridge_cancel_workers(const BridgeParts& parts, readout::OverlayStrategyWorker* strategy) {
    if (strategy) strategy->cancel();
    if (parts.reference_line) cancel_reference_line_request(*parts.reference_line);
}

// The strategy request of a frame that shows the strategy widget while its
// lease holds, when the policy slot is free at once; else the request is
// cancelled. The reference line is not asked for here.
void bridge_feed_strategy(const BridgeParts& parts, readout::OverlayStrategyWorker* strategy, const BridgeState& state,
                          const DeliveryCheck& check) {
    if (strategy) {
        std::optional<readout::StrategyRequest> request;
        if (scene_shows_strategy(state.committed.result.scene) && state.committed.status && parts.strategy_policy &&
            parts.account_epoch && check && check().verdict == FenceVerdict::Current) {
            request = readout::strategy_request(*parts.strategy_policy, *state.committed.status, parts.account_epoch());
        }
        if (request) {
            strategy->post(std::move(*request));
        } else {
            strategy->cancel();
        }
    }
    if (parts.reference_line) cancel_reference_line_request(*parts.reference_line);
}

void bridge_report(const BridgeParts& parts, BridgeMemory& memory, core::RigReason reason,
                   const readout::RuntimeSessionKey* source) {
    decltype(BridgeReportMemo::source) from;
    if (source) from.emplace(source->sim, source->generation, source->context_revision);
    if (!memory.report || memory.report->reason != reason || memory.report->source != from) {
        memory.report = BridgeReportMemo{reason, from, bridge_diagnostic(reason, source)};
    }
    core::emit_rig_diagnostic(memory.report->record, *parts.clock);
}

// Whether the published live status has no session: nothing to deliver to.
bool no_live_session(const BridgeParts& parts) {
    const live::SharedStatus status = parts.sources.published_status ? parts.sources.published_status() : nullptr;
    return !status || !status->session;
}

std::optional<DeliveryNote> bridge_pass(const BridgeParts& parts, readout::OverlayStrategyWorker* strategy,
                                        BridgeMemory& memory) {
    auto document = parts.scenes ? parts.scenes() : std::unexpected(readout::SceneStoreError{});
    if (!document || !*document) {
        memory.live_session = !no_live_session(parts);
        reset_bridge_runtime(memory);
        bridge_callout_pass(memory, nullptr, nullptr);
        bridge_cancel_workers(parts, strategy);
        bridge_report(parts, memory, core::RigReason::unavailable, nullptr);
        return DeliveryNote{.text = "scene settings unavailable"};
    }
    const auto started = std::chrono::steady_clock::now();
    const std::optional<readout::StrategyResultHandle> strategy_result =
        strategy && parts.account_epoch ? strategy->current_result(parts.account_epoch()) : std::nullopt;
    readout::WidgetRuntimeFrame frame = readout::overlay_runtime_frame_step(parts.sources, *document,
                                                          strategy_result ? &*strategy_result : nullptr, memory.cache,
                                                          parts.strategy_state.get());
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    if (parts.perf) parts.perf->frame_build_ns.add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
    if (!frame) {
        memory.live_session = !no_live_session(parts);
        reset_bridge_runtime(memory);
        bridge_callout_pass(memory, nullptr, document->get());
        bridge_cancel_workers(parts, strategy);
        bridge_report(parts, memory, core::RigReason::unavailable, nullptr);
        return DeliveryNote{.text = "overlay state unavailable: Some(" +
                                    std::string(readout::frame_unavailable_text(frame.error())) + ")"};
    }
    memory.live_session = frame->status && frame->status->session;
    publish_callout_card(*frame, bridge_callout_pass(memory, &*frame, document->get()));
    auto state = std::make_shared<const BridgeState>(
        make_bridge_state(std::move(*frame), document->get()));
    bridge_follow_scene(parts, memory, *state);
    memory.widgets.update(*state, parts.clock->monotonic_now());
    DeliveryCheck check =
        bridge_delivery_check(parts.sources.published_status, state->scope_generation, state->context_revision);
    bridge_feed_strategy(parts, strategy, *state, check);
    OverlayPerfCounters unused;
    const BridgePost post = post_bridge_state(*parts.controller, std::move(state), std::move(check),
                                              parts.perf ? *parts.perf : unused);
    bridge_report(parts, memory, post == BridgePost::Posted ? core::RigReason::delivering : core::RigReason::unavailable,
                  memory.cache.session ? &*memory.cache.session : nullptr);
    switch (post) {
        case BridgePost::Posted: return std::nullopt;
        case BridgePost::OlderScope:
            return DeliveryNote{.text = "state not accepted: " + std::string(bridge_post_name(post))};
        case BridgePost::NativeScopeChanged:
            // Looked at only once refused: a delivered pass pays nothing for it.
            if (no_live_session(parts)) return DeliveryNote{.text = "no live session", .idle = true};
            break;
        case BridgePost::Closed: break;
    }
    return DeliveryNote{.text = "state rejected: " + std::string(bridge_post_name(post))};
}

// The wait after a pass. A new live frame once the spacing has passed ends
// it: the tap's signal, read as `seen` before the pass read its stamp, so a
// frame taken during the pass ends the wait at once. True when a new live
// frame ended it.
bool bridge_wait(const BridgeParts& parts, const BridgeMemory& memory, kernel::OverlayTraceCell* cell,
                 std::uint64_t seen, bool armed, std::stop_token stop) {
    const auto now = parts.clock->monotonic_now();
    const BridgeClock::Wait wait =
        !armed ? memory.clock.visual_wait(now)
               : memory.clock.next_wait(now,
                                        memory.fast_lane_quiet ? std::nullopt
                                                               : std::optional(*memory.last_fast_lane + memory.period),
                                        memory.period);
    if (!cell) {
        parts.clock->wait_until(wait.until, std::move(stop));
        return false;
    }
    return cell->advanced.wait_until(*parts.clock, seen, wait.until, std::move(stop), wait.heard_from) ==
           core::WakeOutcome::notified;
}

void run_bridge(OverlayBridge::Shared& shared) {
    const BridgeParts& parts = shared.parts;
    const std::stop_token stop = shared.stop.get_token();
    BridgeMemory memory;
    memory.callouts = std::move(shared.parts.callouts);
    if (!parts.sources.kernel) {
        core::log::event(bridge_log(), Level::warn, "overlay bridge runs without a live kernel; no frames are built");
        bridge_report(parts, memory, core::RigReason::live_unavailable, nullptr);
        while (!stop.stop_requested()) {
            bridge_cancel_workers(parts, shared.strategy.get());
            parts.clock->sleep_for(kBridgeNoKernelWait, stop);
        }
    } else {
        bool fresh = false;
        while (!stop.stop_requested()) {
            // The tap is found by the first frame step; its signal is read
            // before its stamp, and the news before the pass.
            kernel::OverlayTraceCell* cell = memory.cache.trace_cell.get();
            std::uint64_t seen = cell ? cell->advanced.generation() : 0;
            const std::uint64_t heard = parts.news ? parts.news->generation() : 0;
            const auto now = parts.clock->monotonic_now();
            // With the overlays off no trace batch can go: the fast lane keeps
            // no time of its own, and its samples are taken and dropped with
            // the visual frames, so that an arm hands over only newer ones.
            const bool armed = parts.controller->flags()->armed.load();
            if (armed && (!memory.last_fast_lane || now - *memory.last_fast_lane >= memory.period)) {
                memory.last_fast_lane = now;
                memory.fast_lane_quiet = !bridge_fast_lane(parts, memory);
            }
            // The tap's stamp moves with every live frame the kernel took,
            // so frames follow the simulator's rate, 25 ms apart at most.
            bool passed = false;
            if (memory.clock.may_be_due(now) &&
                memory.clock.visual_due(bridge_stamp(memory.cache.trace_cell.get()), now, fresh)) {
                if (!armed) bridge_fast_lane(parts, memory);
                memory.health.update(bridge_pass(parts, shared.strategy.get(), memory));
                passed = true;
            }
            // Off, with no live session, the next pass would build what this
            // one did until the live status moves or the overlays are armed.
            if (passed && !armed && parts.news && !memory.live_session) {
                fresh = false;
                parts.news->wait_until(*parts.clock, heard, core::MonotonicTime::max(), stop);
                continue;
            }
            if (memory.cache.trace_cell.get() != cell) {
                cell = memory.cache.trace_cell.get();
                seen = cell ? cell->advanced.generation() : 0;
            }
            fresh = bridge_wait(parts, memory, cell, seen, armed, stop);
            if (fresh) memory.fast_lane_quiet = false;
        }
    }
    bridge_cancel_workers(parts, shared.strategy.get());
    parts.controller->disarm(false);
}

}  // namespace

std::expected<std::shared_ptr<OverlayBridge>, std::string> OverlayBridge::start(BridgeParts parts) {
    if (!parts.controller) return std::unexpected(std::string("no overlay controller"));
    auto shared = std::make_shared<Shared>();
    if (parts.strategy) {
        shared->strategy = ZV_TRY(readout::OverlayStrategyWorker::start(std::move(*parts.strategy)));
        parts.strategy.reset();
    }
    shared->parts = std::move(parts);
    std::shared_ptr<OverlayBridge> bridge(new OverlayBridge(shared));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = shared->parts.start_thread([shared, done] {
        try {
            run_bridge(*shared);
        } catch (...) {
            core::log::event(bridge_log(), Level::error, "overlay bridge thread ended abnormally");
        }
        done->store(true, std::memory_order_release);
    });
    if (!thread) {
        if (shared->strategy) shared->strategy->stop(kBridgeVisualEvery);
        return std::unexpected(std::move(thread.error()));
    }
    bridge->thread_ = std::move(*thread);
    bridge->done_ = std::move(done);
    return bridge;
}

OverlayBridge::~OverlayBridge() {
    request_stop();
    if (thread_.joinable()) {
        if (done_->load(std::memory_order_acquire) || stop(kBridgeVisualEvery)) return;
        thread_.detach();
    }
}

void OverlayBridge::request_stop() { shared_->stop.request_stop(); }

bool OverlayBridge::stop(std::chrono::milliseconds timeout) {
    request_stop();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool joined = readout::join_overlay_thread(thread_, *done_, deadline);
    if (!shared_->strategy) return joined;
    // The worker goes after the bridge, which cancels its request on the way out.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    return shared_->strategy->stop(left) && joined;
}

}  // namespace zv::overlays
