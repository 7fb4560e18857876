/*
 * Decides when a push-to-talk press starts and ends, judges the listen that follows it, and holds
 * the input routes on which button events arrive. The press functions are steps over a gesture
 * record the caller keeps: press_event reacts to the control, while check_press_deadline has to be
 * called as time passes, because a held control may send nothing that would end the press. Neither
 * the gesture nor the listen record is locked here, so the caller must keep threads apart. Routes
 * belong to a registration object that gives them back on an explicit release or on destruction.
 */
#include "voice/push_to_talk.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zv::voice {

// ---- press timing -----------------------------------------------------------------

PressOutcome finish_press(PressGesture& gesture, core::MonotonicTime now) {
    if (!gesture.pending) return {};
    // The pending press is taken out before it is judged, so a press ends once and a second call
    // returns the empty outcome.
    const auto press = *std::exchange(gesture.pending, std::nullopt);
    // Both limits count as reached when met exactly: a press of kShortestPress is completed, one
    // of kLongestPress was held too long.
    PressOutcome outcome{PressOutcomeKind::completed, press.press_id, press.owner};
    // A clock that went back says nothing of how long the press lasted.
    if (now < press.start || now - press.start < kShortestPress) {
        outcome.kind = PressOutcomeKind::ended_without_speech;
        outcome.reason = PressEndReason::too_short;
    } else if (now - press.start >= kLongestPress) {
        outcome.kind = PressOutcomeKind::ended_without_speech;
        outcome.reason = PressEndReason::held_too_long;
    }
    return outcome;
}

// In hold mode the down starts the press and the release ends it. In toggle mode the first down
// starts it, the release only rearms the control, and the second down ends it.
PressOutcome press_event(PressGesture& gesture, std::uint64_t owner, std::string_view device_stable_id,
                         std::string_view control_id, bool down, core::MonotonicTime now) {
    if (owner != gesture.owner || device_stable_id != gesture.device_stable_id || control_id != gesture.control_id) {
        return {};
    }
    if (!down) {
        // Both flags are cleared even with no press pending; this is what lets a control work
        // again after its press was cut at the deadline.
        gesture.down = false;
        gesture.blocked = false;
        // A toggle press ends with the next down, not with a release.
        if (gesture.mode == BindingMode::toggle) return {};
        return finish_press(gesture, now);
    }
    // Auto-repeat of a held control, and a cut press until its release.
    if (gesture.down || gesture.blocked) return {};
    // Set before the checks below, so a down that starts nothing still makes its repeats ignored
    // until the release.
    gesture.down = true;
    if (gesture.mode == BindingMode::toggle && gesture.pending) return finish_press(gesture, now);
    // At the highest id no press starts, so the increment below cannot wrap and hand out an old id
    // again.
    if (gesture.pending || gesture.next_press_id == std::numeric_limits<std::uint64_t>::max()) return {};
    gesture.pending = PendingPress{gesture.next_press_id, owner, now};
    gesture.next_press_id += 1;
    return {PressOutcomeKind::started, gesture.pending->press_id, owner};
}

PressOutcome check_press_deadline(PressGesture& gesture, core::MonotonicTime now) {
    // A clock that went back leaves the press pending here, whereas finish_press would end it as
    // too short.
    if (!gesture.pending || now < gesture.pending->start || now - gesture.pending->start < kLongestPress) return {};
    // Only a control that is still held is blocked. A toggle press whose control is already up is
    // cut too, but the next down may start a new one at once.
    if (gesture.down) gesture.blocked = true;
    const auto press = *std::exchange(gesture.pending, std::nullopt);
    return {PressOutcomeKind::ended_without_speech, press.press_id, press.owner, PressEndReason::held_too_long};
}

// ---- the pending listen -----------------------------------------------------------

PendingListenState pending_listen_state(const PendingListen& record, std::uint64_t listen_generation,
                                        std::uint64_t owner, ListenPhase expected, core::MonotonicTime now) {
    // Identity comes before age and phase, so a caller with an outdated generation gets
    // other_listen even when the record has expired as well.
    if (!record.active || record.listen_generation != listen_generation || record.owner != owner) {
        return PendingListenState::other_listen;
    }
    // A press time after now counts as recent.
    if (!record.press_time || (now >= *record.press_time && now - *record.press_time >= kListenLifetime)) {
        // A record without a press time counts as expired, and so does one whose age is exactly
        // kListenLifetime.
        return PendingListenState::expired;
    }
    return record.phase == expected ? PendingListenState::in_phase : PendingListenState::in_progress;
}

// Returns what capture must still be told, in sending order, and marks the record drained, so a
// second call returns nothing. An active listen of generation 7 in the pressed phase gives
// released with 0, then cancel with 7; in the released phase it gives the cancel alone.
std::vector<CaptureRequest> drain_pending_listen(PendingListen& record) {
    std::vector<CaptureRequest> requests;
    switch (record.phase) {
        case ListenPhase::pressed:
            requests.push_back({CaptureRequestKind::released, 0});
            [[fallthrough]];
        case ListenPhase::released:
        case ListenPhase::finishing:
            if (record.active) requests.push_back({CaptureRequestKind::cancel, record.listen_generation});
            break;
        default: break;
    }
    record.phase = ListenPhase::drained;
    return requests;
}

// ---- bindings and input routes ----------------------------------------------------

bool is_bindable(const Binding& binding) {
    // These are the device and control rules of validate_voice_binding as well; change both
    // together, or a binding could pass one and fail the other.
    return devices::has_digest_suffix(binding.device_stable_id, "raw:") &&
           binding.control_id.size() <= devices::kControlIdMaxBytes && devices::is_valid_control_id(binding.control_id);
}

InputRouteRegistration::InputRouteRegistration(std::shared_ptr<devices::RouteRegistrar> listener,
                                               std::shared_ptr<devices::RouteRegistration> routes)
    : listener_(std::move(listener)), routes_(std::move(routes)) {}

InputRouteRegistration::~InputRouteRegistration() {
    // A destructor cannot report a failure, so the result is dropped. A moved-from or already
    // released registration holds null pointers and does nothing here.
    if (listener_ && routes_) (void)listener_->release_input_routes(routes_, false);
}

InputRouteRegistration::InputRouteRegistration(InputRouteRegistration&& other) noexcept
    : listener_(std::move(other.listener_)), routes_(std::move(other.routes_)) {}

InputRouteRegistration& InputRouteRegistration::operator=(InputRouteRegistration&& other) noexcept {
    // Without this test a self-move would release the routes the object is meant to keep.
    // Otherwise its own routes are given back before the other's are taken over.
    if (this != &other) {
        if (listener_ && routes_) (void)listener_->release_input_routes(routes_, false);
        listener_ = std::move(other.listener_);
        routes_ = std::move(other.routes_);
    }
    return *this;
}

std::vector<devices::RouteEvent> InputRouteRegistration::take_events(std::size_t most) {
    if (!routes_ || !listener_) return {};
    return routes_->channel->drain(most);
}

bool InputRouteRegistration::lost() const { return routes_ && routes_->lost->load(); }

NativeVoiceError voice_error_of(const devices::RouteFailure& failure) {
    // Only busy keeps its meaning; every other route failure is reported as unavailable.
    return failure.code == devices::RouteFailureCode::busy ? NativeVoiceError::busy : NativeVoiceError::unavailable;
}

std::expected<InputRouteRegistration, NativeVoiceError> register_input_routes(
    const std::shared_ptr<devices::RouteRegistrar>& listener, std::uint64_t owner, std::span<const Binding> bindings) {
    // An empty list is refused before the listener is asked.
    if (bindings.empty() || !listener) return std::unexpected(NativeVoiceError::unavailable);
    std::vector<devices::RouteEntry> entries;
    for (const auto& binding : bindings) {
        entries.push_back({binding.device_stable_id, binding.control_id, devices::kPushToTalkAction,
                           static_cast<std::uint8_t>(binding.mode)});
    }
    auto routes = listener->register_listening_routes(owner, std::move(entries));
    if (!routes) return std::unexpected(voice_error_of(routes.error()));
    return InputRouteRegistration(listener, std::move(*routes));
}

std::expected<InputRouteRegistration, NativeVoiceError> open_binding_detection(
    const std::shared_ptr<devices::RouteRegistrar>& listener, std::uint64_t owner) {
    if (!listener) return std::unexpected(NativeVoiceError::unavailable);
    auto routes = listener->register_detection_route(owner, devices::kPushToTalkAction);
    if (!routes) return std::unexpected(voice_error_of(routes.error()));
    return InputRouteRegistration(listener, std::move(*routes));
}

std::expected<void, NativeVoiceError> release_input_routes(InputRouteRegistration& registration) {
    // The registration is emptied before the release is tried, so its destructor will not release
    // the routes a second time, even when this attempt fails. Calling again on the emptied object
    // succeeds without doing anything.
    auto listener = std::exchange(registration.listener_, nullptr);
    auto routes = std::exchange(registration.routes_, nullptr);
    if (!listener || !routes) return {};
    auto released = listener->release_input_routes(routes, true);
    if (!released) return std::unexpected(voice_error_of(released.error()));
    return {};
}

std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> list_voice_input_devices(
    devices::RouteRegistrar& listener) {
    auto entries = listener.list_input_devices();
    if (!entries) return std::unexpected(NativeVoiceError::unavailable);
    std::vector<VoiceInputDevice> devices;
    for (auto& entry : *entries) {
        // Any class other than keyboard is listed as hid_buttons.
        devices.push_back({std::move(entry.stable_id), std::move(entry.label),
                           entry.kind == devices::InputDeviceClass::keyboard ? InputDeviceKind::keyboard
                                                                               : InputDeviceKind::hid_buttons});
    }
    return devices;
}

// ---- threads of the host ----------------------------------------------------------

std::expected<void, NativeVoiceError> join_thread_until(ThreadSlot& slot, core::Clock& clock,
                                                        core::MonotonicTime deadline) {
    if (!slot.thread.joinable()) return {};
    constexpr auto kPoll = std::chrono::milliseconds(2);
    // std::thread::join has no time limit, so the finished flag is polled and the join comes only
    // once it is set.
    while (!slot.finished->load()) {
        const auto now = clock.monotonic_now();
        // The thread stays joinable on this path, so the caller can try again with a later
        // deadline.
        if (now >= deadline) return std::unexpected(NativeVoiceError::busy);
        // The sleep is cut to the time left: with 1 ms to go it lasts 1 ms, not 2.
        clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kPoll), {});
    }
    slot.thread.join();
    // A failure is reported by the call that joined; a later call finds no joinable thread and
    // returns success.
    if (slot.failed->load()) return std::unexpected(NativeVoiceError::unavailable);
    return {};
}

}  // namespace zv::voice
