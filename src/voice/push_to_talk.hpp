#pragma once

// Push-to-talk on the voice host's thread: the timing rules that turn a
// control's down and up events into a press, the state of the pending listen
// and its draining, and the input routes that a binding opens. Nothing here
// keeps state beyond the records passed in.

#include "core/clock.hpp"
#include "devices/input_routes.hpp"
#include "voice/voice_records.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::voice {

inline constexpr std::chrono::milliseconds kShortestPress{500};
inline constexpr std::chrono::seconds kLongestPress{30};
inline constexpr std::chrono::seconds kListenLifetime{120};

// ---- press timing -----------------------------------------------------------------

struct PendingPress {
    std::uint64_t press_id = 0;
    std::uint64_t owner = 0;  // the owner number of the event that started it
    core::MonotonicTime start{};
};

// One per active binding.
struct PressGesture {
    std::uint64_t owner = 0;  // the number its input routes were registered under
    std::string device_stable_id;
    std::string control_id;
    BindingMode mode = BindingMode::hold;
    std::uint64_t next_press_id = 1;
    std::optional<PendingPress> pending;
    bool down = false;
    // No press starts until the control is released: set when a press was
    // cut while the control was down, and for a newly applied configuration.
    bool blocked = false;
};

enum class PressOutcomeKind : std::uint8_t { started = 0, completed = 1, ended_without_speech = 2, nothing = 3 };

// Why a press ended without speech: too short, its device went away, its
// input stopped reading, or held past the limit.
enum class PressEndReason : std::uint8_t { too_short = 0, device_lost = 1, unreadable = 2, held_too_long = 5 };

struct PressOutcome {
    PressOutcomeKind kind = PressOutcomeKind::nothing;
    std::uint64_t press_id = 0;
    std::uint64_t owner = 0;
    PressEndReason reason = PressEndReason::too_short;  // ended without speech only

    bool operator==(const PressOutcome&) const = default;
};

PressOutcome press_event(PressGesture& gesture, std::uint64_t owner, std::string_view device_stable_id,
                         std::string_view control_id, bool down, core::MonotonicTime now);
// Ends a press held 30 s or more (ended without speech, or nothing).
PressOutcome check_press_deadline(PressGesture& gesture, core::MonotonicTime now);
PressOutcome finish_press(PressGesture& gesture, core::MonotonicTime now);

// ---- the pending listen -----------------------------------------------------------

enum class ListenPhase : std::uint8_t { none = 0, pressed = 1, released = 2, finishing = 3, drained = 6 };

// The capture's pending listen record as these operations read it.
struct PendingListen {
    bool active = false;
    std::uint64_t listen_generation = 0;
    std::optional<core::MonotonicTime> press_time;
    std::uint64_t owner = 0;  // the context generation
    ListenPhase phase = ListenPhase::none;
};

enum class PendingListenState : std::uint8_t { other_listen = 0, in_progress = 1, expired = 4, in_phase = 5 };

PendingListenState pending_listen_state(const PendingListen& record, std::uint64_t listen_generation,
                                        std::uint64_t owner, ListenPhase expected, core::MonotonicTime now);

// What draining a listen asks of the capture, in order.
enum class CaptureRequestKind : std::uint8_t { released = 1, cancel = 4 };

struct CaptureRequest {
    CaptureRequestKind kind = CaptureRequestKind::released;
    std::uint64_t listen_generation = 0;  // cancel only

    bool operator==(const CaptureRequest&) const = default;
};

// Leaves the record drained.
std::vector<CaptureRequest> drain_pending_listen(PendingListen& record);

// ---- bindings and input routes ----------------------------------------------------

// Whether a binding names a control the routes can hear: a "raw:" device id
// and a control id of at most 128 bytes in one of the two forms.
bool is_bindable(const Binding& binding);

// The routes of a binding or a detection, released when dropped (without
// waiting for the reader) unless released first.
class InputRouteRegistration {
public:
    InputRouteRegistration() = default;
    InputRouteRegistration(std::shared_ptr<devices::RouteRegistrar> listener,
                           std::shared_ptr<devices::RouteRegistration> routes);
    ~InputRouteRegistration();
    InputRouteRegistration(InputRouteRegistration&&) noexcept;
    InputRouteRegistration& operator=(InputRouteRegistration&&) noexcept;
    InputRouteRegistration(const InputRouteRegistration&) = delete;
    InputRouteRegistration& operator=(const InputRouteRegistration&) = delete;

    // At most `most` of the routes' events, oldest first; empty once released.
    std::vector<devices::RouteEvent> take_events(std::size_t most = devices::kRouteChannelCapacity);
    // The routes were dropped by the listener (their input is lost).
    bool lost() const;
    const std::shared_ptr<devices::RouteRegistration>& routes() const { return routes_; }

private:
    friend std::expected<void, NativeVoiceError> release_input_routes(InputRouteRegistration& registration);
    std::shared_ptr<devices::RouteRegistrar> listener_;
    std::shared_ptr<devices::RouteRegistration> routes_;
};

NativeVoiceError voice_error_of(const devices::RouteFailure& failure);

// The bound routes of `bindings` under `owner`, each heard as push-to-talk;
// "unavailable" for an empty list, without asking the listener.
std::expected<InputRouteRegistration, NativeVoiceError> register_input_routes(
    const std::shared_ptr<devices::RouteRegistrar>& listener, std::uint64_t owner, std::span<const Binding> bindings);
// A detection of the next control pressed within 10 s, for push-to-talk.
std::expected<InputRouteRegistration, NativeVoiceError> open_binding_detection(
    const std::shared_ptr<devices::RouteRegistrar>& listener, std::uint64_t owner);
// Releases the routes, waiting for the listener when they were the last
// ("busy" when it did not end in time). Succeeds at once when already released.
std::expected<void, NativeVoiceError> release_input_routes(InputRouteRegistration& registration);

// One device that can serve as a push-to-talk control.
struct VoiceInputDevice {
    std::string device_stable_id;
    std::string label;
    InputDeviceKind kind = InputDeviceKind::keyboard;

    bool operator==(const VoiceInputDevice&) const = default;
};

std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> list_voice_input_devices(
    devices::RouteRegistrar& listener);

// ---- threads of the host ----------------------------------------------------------

// A thread the host started, with what it says of its own end.
struct ThreadSlot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

// Joins the slot's thread once it has finished, polling every 2 ms on
// `clock`: success (no thread, or a normal end), "unavailable" (it ended by
// failing), "busy" (the deadline came first).
std::expected<void, NativeVoiceError> join_thread_until(ThreadSlot& slot, core::Clock& clock,
                                                        core::MonotonicTime deadline);

}  // namespace zv::voice
