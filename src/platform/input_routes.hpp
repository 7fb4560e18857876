#pragma once

// Input routes: who listens to which control of which input device. An owner
// registers routes (a list of device and control ids, or a detection that
// hears any pressed control) and reads what happens to them from the
// registration's bounded channel. One reader thread serves every route; it
// runs while at least one route is registered.

#include "core/clock.hpp"
#include "core/uuid.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zv::platform {

// The owner's action code of a route (the registrar only carries it back).
using RouteAction = std::uint8_t;

struct RouteEntry {
    std::string device_id;
    std::string control_id;
    RouteAction action = 0;
};

enum class RouteEventKind : std::uint8_t {
    control_transition,  // a routed control was pressed or released
    device_release,      // the device went away: every control of it is released
    detected_control,    // a detection route heard a pressed control
    unreadable_report,   // the device sent a report that does not read (1st to 15th in a row)
    routes_lost,         // 16th unreadable report in a row: the lost flag is set
};

struct RouteEvent {
    core::Uuid route_id;
    std::uint64_t epoch = 0;
    RouteEventKind kind = RouteEventKind::control_transition;
    RouteAction action = 0;
    bool pressed = false;
    std::optional<std::string> device_id;
    std::string control_id;
    core::MonotonicTime at{};
};

inline constexpr std::size_t kRouteChannelCapacity = 64;
inline constexpr std::chrono::seconds kDetectionWindow{10};
// Unreadable reports in a row after which a device's routes are lost.
inline constexpr std::uint32_t kUnreadableReportLimit = 16;

// Bounded: when 64 events wait, a further one is dropped.
class RouteChannel {
public:
    void push(RouteEvent event);
    // Up to `max` waiting events, oldest first.
    std::vector<RouteEvent> drain(std::size_t max);
    // One event, waiting until `deadline` on `clock` at most, or until a stop.
    std::optional<RouteEvent> wait_one(core::Clock& clock, core::MonotonicTime deadline, std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RouteEvent> events_;
};

struct RouteRegistration {
    core::Uuid route_id;
    std::uint64_t epoch = 0;
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RouteChannel> channel = std::make_shared<RouteChannel>();
    // Detection routes only: 10 s after the start.
    std::optional<core::MonotonicTime> deadline;
    // Listening routes: the routed controls; a detection has none.
    std::vector<RouteEntry> entries;
    std::optional<RouteAction> detection_action;
    std::atomic<bool> stopped{false};
};

struct RouteFailure {
    std::string text;
};

// ---- devices ----------------------------------------------------------------------

// One opened input device: its stable id ("raw:" and 64 hex digits), a
// readable descriptor of its report stream, and its button codes in order.
struct InputDevice {
    std::string key;  // where it was found; the source does not open the same key twice
    std::string stable_id;
    int descriptor = -1;
    std::vector<std::uint16_t> button_codes;
};

// Where the reader finds devices. Opening hands over the descriptors.
class InputDeviceSource {
public:
    virtual ~InputDeviceSource() = default;
    // The devices not among `open_keys`; a failure when the source cannot be
    // read at all.
    virtual std::expected<std::vector<InputDevice>, std::string> open_new(std::span<const std::string> open_keys) = 0;
};

// The evdev nodes "event*" of `folder` (/dev/input), read-only; a node that
// does not answer as an input device is skipped.
std::unique_ptr<InputDeviceSource> evdev_device_source(std::filesystem::path folder);

// The control id of an input code on a device: "key:<scan>:<normal|e0>" for
// keyboard keys, "hid:0:9:<n>:0" for the device's n-th button; none for a
// code that names neither.
std::optional<std::string> control_id_of(std::uint16_t code, std::span<const std::uint16_t> button_codes);

// ---- the registrar ----------------------------------------------------------------

class RouteRegistrar {
public:
    RouteRegistrar(std::shared_ptr<InputDeviceSource> source, std::shared_ptr<core::Clock> clock);
    ~RouteRegistrar();
    RouteRegistrar(const RouteRegistrar&) = delete;
    RouteRegistrar& operator=(const RouteRegistrar&) = delete;

    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> register_listening_routes(
        std::uint64_t epoch, std::vector<RouteEntry> entries);
    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> register_detection_route(std::uint64_t epoch,
                                                                                             RouteAction action);
    // Stops the registration and removes its routes; the last one stops the
    // reader. Nothing for a registration already released.
    void release_input_routes(const std::shared_ptr<RouteRegistration>& registration);

private:
    struct Reader;
    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> add(std::shared_ptr<RouteRegistration> registration);

    std::shared_ptr<InputDeviceSource> source_;
    std::shared_ptr<core::Clock> clock_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<RouteRegistration>> routes_;
    std::unique_ptr<Reader> reader_;
};

}  // namespace zv::platform
