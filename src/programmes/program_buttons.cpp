/*
 * Runs a worker loop that turns held controller buttons into programme actions and answers button
 * detections. Each pass of tick registers routes when a programme is active and something is
 * bound, feeds their events into the press states, follows an open detection and then, with the
 * lock released, writes the hold status, runs queued actions and emits queued notices. Between
 * passes, wait rests, sleeps or blocks on the routes' channel. The loop and the bindings commands
 * meet under the bindings state's mutex, and rearm is the common way to drop routes and press
 * states so that both start afresh from the current bindings.
 */
#include "programmes/program_buttons.hpp"

#include "core/log.hpp"
#include "os/thread.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zv::programmes {

namespace {

using core::MonotonicTime;
using core::log::Level;
using core::log::logger;
using devices::RouteEvent;
using devices::RouteEventKind;
using Kind = PressState::Kind;

// Also the longest block on the routes' channel in wait, so a lost route or an ended programme is
// noticed by a tick within about this time.
constexpr auto kTickWait = std::chrono::milliseconds(100);
// Used while a button is held or a detection is open, so the hold progress and the firing moment
// are at most about 10 ms late.
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr auto kDetectionKept = std::chrono::seconds(60);
constexpr auto kLongListening = std::chrono::seconds(30);
constexpr auto kQuitWait = std::chrono::milliseconds(500);

// Stops at the maximum instead of wrapping to 0, so a counter cannot come back to a small value it
// had before.
std::uint64_t saturating_add(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

devices::RouteAction route_action(ProgrammeButtonAction action) { return programme_action_code(action); }

// The enumerator's value is the index, so the names must stay in the enum's declaration order; a
// new state needs a name here as well.
std::string_view detection_state_name(DetectionState state) {
    constexpr std::array<std::string_view, 5> names{"listening", "detected", "rejected", "expired", "failed"};
    return names[static_cast<std::size_t>(state)];
}

std::string_view binding_error_name(const std::optional<BindingError>& error) {
    if (!error) return "";
    constexpr std::array<std::string_view, 5> names{"controlAlreadyBound", "typingKey", "invalidBinding",
                                                    "inputUnavailable", "storage"};
    return names[static_cast<std::size_t>(error->code)];
}

std::string_view outcome_text(HeldButtonOutcome outcome) {
    switch (outcome) {
        case HeldButtonOutcome::acted_with_change: return "changed";
        case HeldButtonOutcome::acted_without_change: return "unchanged";
        case HeldButtonOutcome::failed: return "failed";
    }
    // Reached only by a value outside the enumerators; with no default case, the compiler can
    // still warn about an unhandled one.
    return "failed";
}

programme_model::HoldAction hold_action_of(ProgrammeButtonAction action) {
    return action == ProgrammeButtonAction::skip ? programme_model::HoldAction::skip : programme_model::HoldAction::repeat;
}

// A blocked press is not busy: with A held and B blocked, releasing A lets a third button C start
// its own hold although B is still down.
bool busy(const ButtonWatch& watch) { return watch.press.kind == Kind::pressed || watch.press.kind == Kind::fired; }

}  // namespace

// Takes the failures counted before the current one and clamps the index to the last delay: 0
// gives 1 s, 2 gives 15 s, and 3 or 50 both give 30 s.
std::chrono::seconds listening_back_off(std::uint64_t failures_before) {
    constexpr std::array<std::chrono::seconds, 4> delays{std::chrono::seconds(1), std::chrono::seconds(5),
                                                         std::chrono::seconds(15), std::chrono::seconds(30)};
    return delays[std::min<std::uint64_t>(failures_before, delays.size() - 1)];
}

ProgrammeButtons::ProgrammeButtons(std::shared_ptr<ProgrammeBindingsState> state,
                                   std::shared_ptr<devices::RouteRegistrar> routes,
                                   std::shared_ptr<ProgrammeButtonHost> host, std::shared_ptr<HoldStatusCell> hold,
                                   std::shared_ptr<core::Clock> clock)
    : state_(std::move(state)), routes_(std::move(routes)), host_(std::move(host)), hold_(std::move(hold)),
      clock_(std::move(clock)) {
    // The bindings are read under their own lock, and through state_, because the parameter has
    // already been moved from.
    std::lock_guard lock(state_->mutex());
    watches_ = arm_programme_bindings(collect_programme_bindings(state_->bindings()));
}

// Joins without a time limit, unlike quit, because the thread uses this object's members until run
// returns.
ProgrammeButtons::~ProgrammeButtons() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
}

// The std::thread constructor reports failure by throwing std::system_error; it is caught here so
// the caller gets the text as a value and no thread is left to join.
std::expected<void, std::string> ProgrammeButtons::start() {
    try {
        thread_ = std::thread([this] {
            os::set_thread_name("divuved-program-buttons");
            run();
            // Set as the thread's last step, so quit can join without blocking for long once it
            // reads true.
            ended_.store(true);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

// The stop flag is looked at between passes, so a tick that has begun runs to its end, including
// its queued actions.
void ProgrammeButtons::run() {
    while (!stop_.stop_requested()) wait(tick());
}

void ProgrammeButtons::quit() {
    stop_.request_stop();
    const auto until = std::chrono::steady_clock::now() + kQuitWait;
    // std::thread has no join with a time limit, so the end is polled in 5 ms steps and join is
    // called only after the flag is seen.
    while (!ended_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A thread still running is left to end on its own at its next tick.
    if (ended_.load() && thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(state_->mutex());
        cancel_detection();
        // Besides releasing the routes, this raises routes_out_count_, so a thread still blocked
        // on the channel finds its routes stale and releases them itself.
        rearm();
    }
    hold_->write({});
}

// Listening and detection draw from the same counter, so their events cannot be mistaken for one
// another by epoch.
std::uint64_t ProgrammeButtons::next_epoch() {
    registrations_ = saturating_add(registrations_);
    return registrations_;
}

// Drops the listening routes, queued events and every hold in progress. Routes lent to wait are
// out of reach here; raising the count tells wait on its return that they are no longer wanted.
// Nothing is registered here: the next tick does that, at once, since retry_at_ is cleared.
void ProgrammeButtons::rearm() {
    if (listening_) routes_->release_input_routes(std::exchange(listening_, nullptr));
    routes_out_ = false;
    routes_out_count_ = saturating_add(routes_out_count_);
    press_queue_.clear();
    retry_at_.reset();
    watches_ = arm_programme_bindings(collect_programme_bindings(state_->bindings()));
}

void ProgrammeButtons::cancel_detection() {
    // Only the route is given up; detection_record_ stays, so the view can go on showing the
    // outcome.
    if (detection_) routes_->release_input_routes(std::exchange(detection_, std::nullopt)->route);
}

void ProgrammeButtons::note_listening_failure(MonotonicTime now, std::string_view why) {
    // The delay is taken before the count goes up, so the first failure waits 1 s, the second 5 s.
    const auto delay = listening_back_off(failures_);
    failures_ = saturating_add(failures_);
    retry_at_ = now + delay;
    // An error already set marks a continuing outage: only its first failure is logged as a
    // warning and queues the input_lost notice, the later ones log at debug level.
    const bool first = !error_;
    core::log::event(logger<"program::bindings">(), first ? Level::warn : Level::debug,
                     first ? "the programme's buttons are not listened to" : "[programme] buttons still not listened to",
                     {{"why", why}, {"retry_in_s", static_cast<std::int64_t>(delay.count())}, {"failures", failures_}});
    if (first) queued_reasons_.push_back(BindingsChangeReason::input_lost);
    error_ = BindingError{BindingError::Code::input_unavailable};
}

void ProgrammeButtons::record_detection(DetectionRecord record, MonotonicTime now) {
    core::log::event(logger<"program::bindings">(), Level::info, "[programme] button detection",
                     {{"action", programme_button_action_text(record.action)},
                      {"state", detection_state_name(record.state)},
                      {"error", binding_error_name(record.error)}});
    detection_record_ = std::move(record);
    detection_recorded_at_ = now;
}

// Needs listening_ set and the state lock held. Each event moves the matching watch between idle,
// pressed, fired and blocked, and completed holds are queued as actions for tick to run after
// unlocking.
void ProgrammeButtons::handle_presses(MonotonicTime now, std::vector<RouteEvent> events) {
    const auto& route = *listening_;
    // Events of a lost route are dropped unread; tick sees the same flag right after and re-arms,
    // which also clears the presses.
    if (route.lost->load()) return;
    const auto fire = [&](ButtonWatch& watch, MonotonicTime at) {
        if (fire_pending_press(watch.press, at)) queued_actions_.push_back(watch.entry.action);
    };
    for (const auto& event : events) {
        // Route id and epoch must both be those of the current registration, so an event stamped
        // for an earlier one cannot press a button armed since.
        if (event.route_id != route.route_id || event.epoch != route.epoch || event.epoch != listening_epoch_) continue;
        const auto device = event.device_id.value_or("");
        switch (event.kind) {
            case RouteEventKind::control_transition: {
                const auto watch = std::ranges::find_if(watches_, [&](const ButtonWatch& candidate) {
                    return route_action(candidate.entry.action) == event.action &&
                           candidate.entry.device_stable_id == device && candidate.entry.control_id == event.control_id;
                });
                if (watch == watches_.end()) break;
                // An event stamped later than this tick's time is pulled back to now, so a press
                // cannot begin in the future.
                const auto at = std::min(event.at, now);
                if (event.pressed) {
                    if (watch->press.kind == Kind::idle) {
                        // One control at a time: a second press while another is busy waits for its release.
                        const bool other_busy = std::ranges::any_of(watches_, busy);
                        watch->press = other_busy ? PressState{Kind::blocked, {}} : PressState{Kind::pressed, at};
                    } else if (watch->press.kind == Kind::pressed) {
                        fire(*watch, at);
                    }
                } else {
                    // The hold is checked at the release's own time before the state is cleared.
                    // With a press at 10.0 s and a release at 11.2 s read in one tick, the action
                    // still fires; clearing first would lose it.
                    fire(*watch, at);
                    watch->press = PressState{};
                }
                break;
            }
            case RouteEventKind::device_release:
                for (auto& watch : watches_) {
                    // The device is gone, so its presses end without a last check: an unfinished
                    // hold does not fire.
                    if (watch.entry.device_stable_id == device) watch.press = PressState{};
                }
                break;
            case RouteEventKind::unreadable_report:
                // Whether the control is still down is no longer known.
                for (auto& watch : watches_) {
                    // Blocked rather than idle: the button must be seen released before it can
                    // start a new hold, so a hold of unknown length cannot fire.
                    if (busy(watch)) watch.press = PressState{Kind::blocked, {}};
                }
                break;
            default: break;
        }
    }
}

// Needs detection_ set. Ends the detection with one of detected, rejected, failed or expired, each
// recorded and queued as a notice.
void ProgrammeButtons::follow_detection(MonotonicTime now) {
    auto events = detection_->route->channel->drain(devices::kRouteChannelCapacity);
    const bool expired = now >= detection_->deadline;
    const bool lost = detection_->route->lost->load();
    const auto action = detection_->action;
    // The outcome is already recorded. The route is still drained on each tick but its events are
    // ignored, and it is released at the deadline or when lost.
    if (!detection_record_ || detection_record_->state != DetectionState::listening) {
        if (expired || lost) cancel_detection();
        return;
    }
    const auto& route = *detection_->route;
    const auto pressed = std::ranges::find_if(events, [&](const RouteEvent& event) {
        return event.kind == RouteEventKind::detected_control && event.route_id == route.route_id &&
               event.epoch == route.epoch && event.epoch == detection_->epoch && event.device_id &&
               !event.control_id.empty();
    });
    // A press read in the same tick as the deadline still wins over expiry, while a lost route
    // fails the detection even if a press was read.
    if (!lost && pressed != events.end()) {
        ControlBinding control{*pressed->device_id, pressed->control_id};
        const auto push_to_talk = host_->push_to_talk_bindings();
        // An empty refusal means the control is free. Either way the control goes into the record,
        // and the bindings themselves are not changed here.
        const auto refusal = check_binding_conflict(state_->bindings(), action, control, push_to_talk);
        record_detection({action, refusal ? DetectionState::rejected : DetectionState::detected, control, refusal}, now);
        queued_reasons_.push_back(refusal ? BindingsChangeReason::rejected : BindingsChangeReason::detected);
        if (expired || lost) cancel_detection();
        return;
    }
    if (lost) {
        record_detection({action, DetectionState::failed, std::nullopt, BindingError{BindingError::Code::input_unavailable}},
                         now);
        queued_reasons_.push_back(BindingsChangeReason::failed);
        cancel_detection();
    } else if (expired) {
        record_detection({action, DetectionState::expired, std::nullopt, std::nullopt}, now);
        queued_reasons_.push_back(BindingsChangeReason::expired);
        cancel_detection();
    }
}

std::chrono::milliseconds ProgrammeButtons::tick() {
    const auto now = clock_->monotonic_now();
    const bool active = host_->held_button_programme_active();
    std::vector<ProgrammeButtonAction> actions;
    std::vector<BindingsChangeReason> reasons;
    HoldStatusCell::Status status;
    auto pause = kTickWait;
    {
        std::lock_guard lock(state_->mutex());
        // Both are noted for rest_until, which may rest only if no news has been counted since
        // this tick.
        programme_active_ = active;
        news_ticked_ = news_;
        const auto& bindings = state_->bindings();
        const bool bound = bindings.repeat || bindings.skip;
        // With nothing to listen for, the failure history goes too, so the next programme or
        // binding is tried at once and backs off from 1 s again.
        if (!active || !bound) {
            if (listening_) rearm();
            error_.reset();
            failures_ = 0;
            retry_at_.reset();
        } else if (!listening_ && !routes_out_ && (!retry_at_ || now >= *retry_at_)) {
            const auto epoch = next_epoch();
            std::vector<devices::RouteEntry> entries;
            for (const auto& entry : collect_programme_bindings(bindings)) {
                entries.push_back({entry.device_stable_id, entry.control_id, route_action(entry.action)});
            }
            auto registered = routes_->register_listening_routes(epoch, std::move(entries));
            if (registered) {
                core::log::event(logger<"program::bindings">(), Level::info, "[programme] buttons listening",
                                 {{"epoch", epoch},
                                  {"bound", static_cast<std::uint64_t>((bindings.repeat ? 1 : 0) + (bindings.skip ? 1 : 0))},
                                  {"after_failures", failures_}});
                listening_ = std::move(*registered);
                listening_epoch_ = epoch;
                watches_ = arm_programme_bindings(collect_programme_bindings(bindings));
                error_.reset();
                retry_at_.reset();
                listening_since_ = now;
            } else {
                note_listening_failure(now, registered.error().text);
            }
        }
        if (listening_) {
            // The event that wait took off the channel is older than what is still in it, so it
            // goes first; the other order could put a release before its press.
            auto events = std::exchange(press_queue_, {});
            for (auto& event : listening_->channel->drain(devices::kRouteChannelCapacity)) events.push_back(std::move(event));
            handle_presses(now, std::move(events));
            if (listening_->lost->load()) {
                // Only a registration that lasted 30 s clears the count. One lost after 5 s with
                // two failures behind it waits 15 s, so routes that keep dropping are not
                // registered again every second.
                if (listening_since_ && now - *listening_since_ >= kLongListening) failures_ = 0;
                // Must come before the failure is noted, because it clears the retry time that the
                // next call sets.
                rearm();
                note_listening_failure(now, "lost");
            }
        }
        // Fires holds that complete with no new event. It runs after the events: a button released
        // at 0.9 s but read at 1.05 s is already idle here and does not fire.
        for (auto& watch : watches_) {
            if (fire_pending_press(watch.press, now)) {
                queued_actions_.push_back(watch.entry.action);
                break;
            }
        }
        if (detection_) follow_detection(now);
        if (detection_recorded_at_ && now - *detection_recorded_at_ >= kDetectionKept) {
            detection_record_.reset();
            detection_recorded_at_.reset();
        }
        for (const auto& watch : watches_) {
            if (watch.press.kind == Kind::pressed) {
                // The seconds held serve directly as progress, so 0.4 s shows as 0.4; the clamp
                // keeps a late tick from passing 1.
                const std::chrono::duration<double> held = now - watch.press.since;
                status = {std::clamp(held.count(), 0.0, 1.0), hold_action_of(watch.entry.action)};
                break;
            }
            if (watch.press.kind == Kind::fired) {
                status = {1.0, hold_action_of(watch.entry.action)};
                break;
            }
        }
        const bool held = std::ranges::any_of(watches_, [](const ButtonWatch& w) { return w.press.kind == Kind::pressed; });
        if (detection_ || held) pause = kBusyPause;
        // Taken out under the lock and handled below without it, so an action or notice that comes
        // back to the bindings state does not deadlock.
        actions = std::exchange(queued_actions_, {});
        reasons = std::exchange(queued_reasons_, {});
    }
    hold_->write(status);
    for (const auto action : actions) {
        const auto applied = host_->held_button_act(action);
        core::log::event(logger<"program::bindings">(), Level::info, "programme action from a held button",
                         {{"action", programme_button_action_text(action)},
                          {"applied", outcome_text(applied)},
                          {"held_ms", static_cast<std::uint64_t>(kHoldMs)}});
    }
    for (const auto reason : reasons) host_->emit_bindings_change(reason);
    return pause;
}

// An empty result means the thread must not rest. Any press that is not idle, even a blocked one,
// prevents it, as do routes held or lent out.
std::optional<MonotonicTime> ProgrammeButtons::rest_until(MonotonicTime now) const {
    const auto& bindings = state_->bindings();
    const bool held = std::ranges::any_of(watches_, [](const ButtonWatch& w) { return w.press.kind != Kind::idle; });
    if (detection_ || held || listening_ || routes_out_ || news_ != news_ticked_) return std::nullopt;
    if ((bindings.repeat || bindings.skip) && programme_active_) return std::nullopt;
    // Nothing to listen to until news comes, but for a kept detection's view;
    // the wait goes on in slices of an hour, so no instant near the clock's end is computed.
    if (detection_recorded_at_) return *detection_recorded_at_ + kDetectionKept;
    return now + std::chrono::hours(1);
}

void ProgrammeButtons::hear_news() {
    std::shared_ptr<core::ClockWaker> waker;
    {
        std::lock_guard lock(state_->mutex());
        ++news_;
        // The shared pointer is copied so the waker outlives a rest that ends and drops it before
        // wake is called.
        waker = rest_waker_;
    }
    if (waker) waker->wake();
}

void ProgrammeButtons::wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(state_->mutex());
    if (const auto until = rest_until(clock_->monotonic_now())) {
        auto waker = std::make_shared<core::ClockWaker>();
        // Published before the lock is released, so news that comes from here on finds a waker to
        // wake.
        rest_waker_ = waker;
        lock.unlock();
        (void)clock_->wait_until_woken(*until, stop_.get_token(), *waker);
        lock.lock();
        rest_waker_.reset();
        return;
    }
    const bool held = std::ranges::any_of(watches_, [](const ButtonWatch& w) { return w.press.kind == Kind::pressed; });
    if (detection_ || held || !listening_) {
        lock.unlock();
        clock_->sleep_for(pause, stop_.get_token());
        return;
    }
    // The routes are moved out while the thread blocks without the lock, so rearm cannot release
    // them under it; routes_out_ keeps the view reporting that it listens.
    auto taken = std::exchange(listening_, nullptr);
    routes_out_ = true;
    const auto count = routes_out_count_;
    lock.unlock();
    auto event = taken->channel->wait_one(*clock_, clock_->monotonic_now() + kTickWait, stop_.get_token());
    lock.lock();
    // The count shows whether a re-arm came in between: 4 before and 4 now puts the routes back
    // and queues the event for the next tick, while 5 means they are released and the event
    // dropped.
    if (routes_out_ && routes_out_count_ == count && !listening_) {
        listening_ = std::move(taken);
        routes_out_ = false;
        if (event) press_queue_.push_back(std::move(*event));
    } else {
        // The bindings were re-armed meanwhile: these routes are stale.
        routes_->release_input_routes(taken);
    }
}

std::vector<ControlBinding> ProgrammeButtons::push_to_talk_controls() { return host_->push_to_talk_bindings(); }

ListenerView ProgrammeButtons::view() { return ListenerView{listening_ != nullptr || routes_out_, detection_record_, error_}; }

// The watches are rebuilt from the state's bindings, not from the argument, so the new bindings
// must be stored there before this call. Any detection and its record are dropped as well.
void ProgrammeButtons::apply_bindings(const ProgramBindings&) {
    rearm();
    error_.reset();
    failures_ = 0;
    retry_at_.reset();
    cancel_detection();
    detection_record_.reset();
    detection_recorded_at_.reset();
}

std::expected<void, BindingError> ProgrammeButtons::start_detection(ProgrammeButtonAction action) {
    // The caller holds the state lock: a rest in progress hears of it at once.
    ++news_;
    if (rest_waker_) rest_waker_->wake();
    cancel_detection();
    const auto epoch = next_epoch();
    const auto now = clock_->monotonic_now();
    auto route = routes_->register_detection_route(epoch, route_action(action));
    if (!route) {
        const BindingError unavailable{BindingError::Code::input_unavailable};
        record_detection({action, DetectionState::failed, std::nullopt, unavailable}, now);
        return std::unexpected(unavailable);
    }
    // Read before the route is moved into detection_; a route without its own deadline gets the
    // default window from now.
    const auto deadline = (*route)->deadline.value_or(now + devices::kDetectionWindow);
    detection_ = Detection{std::move(*route), epoch, deadline, action};
    detection_record_ = DetectionRecord{action, DetectionState::listening, std::nullopt, std::nullopt};
    // A listening record has no recording time, so the 60 s clean-up in tick cannot remove it
    // while the detection is open.
    detection_recorded_at_.reset();
    return {};
}

}  // namespace zv::programmes
