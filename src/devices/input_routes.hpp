#pragma once

// Input routes: who listens to which control of which input device. An owner
// registers routes (a list of device and control ids, or a detection that
// hears the next pressed control) and reads what happens to them from the
// registration's bounded channel. One reader thread per process serves every
// route; it runs while at least one route is registered.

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
#include <string_view>
#include <thread>
#include <vector>

namespace zv::devices {

// The owner's action code of a route. The registrar reads one value: a
// control bound to push-to-talk by any route is heard by the push-to-talk
// routes only.
using RouteAction = std::uint8_t;
inline constexpr RouteAction kPushToTalkAction = 0;
inline constexpr RouteAction kNoRouteAction = 3;

struct RouteEntry {
    std::string device_id;
    std::string control_id;
    RouteAction action = 0;
    // The owner's mode of the control, carried and never read here.
    std::uint8_t mode = 0;
};

enum class RouteEventKind : std::uint8_t {
    control_transition,  // a routed control was pressed or released
    device_release,      // the device went away: every control of it is released
    detected_control,    // a detection route heard a pressed control
    unreadable_report,   // the device sent a report that does not read (1st to 15th in a row)
    routes_lost,         // 16th unreadable report in a row, or the reader stopped: the lost flag is set
    devices_changed,     // a device arrived or went away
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
// Unreadable reports in a row at which a route is lost.
inline constexpr std::uint32_t kUnreadableReportLimit = 16;
// How long opening and releasing wait for the reader to start or end.
inline constexpr std::chrono::seconds kReaderWait{2};

// Bounded: a push onto 64 waiting events is refused, and the registrar then
// closes the route.
class RouteChannel {
public:
    // False when the channel is full and the event was dropped.
    bool push(RouteEvent event);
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
    // Set when the registrar dropped the route (its channel overflowed, its
    // device reports stopped reading, the reader stopped).
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RouteChannel> channel = std::make_shared<RouteChannel>();
    // Detection routes only: 10 s after the start.
    std::optional<core::MonotonicTime> deadline;
    // Listening routes: the routed controls; a detection has none.
    std::vector<RouteEntry> entries;
    std::optional<RouteAction> detection_action;
    std::atomic<bool> stopped{false};
};

enum class RouteFailureCode : std::uint8_t {
    unavailable,  // nothing to route with: bad owner, the devices cannot be read, the reader failed
    busy,         // another reader runs in the process, or the last one did not end in time
};

struct RouteFailure {
    std::string text;
    RouteFailureCode code = RouteFailureCode::unavailable;
};

// ---- controls and devices ---------------------------------------------------------

// "key:<1..254>:<e0|e1|normal>" or "hid:<0..255>:9:<1..65535>:<0..65535>",
// plain decimals (a leading "+" is taken). Callers cap the text at 128 bytes.
bool is_valid_control_id(std::string_view text);
inline constexpr std::size_t kControlIdMaxBytes = 128;
// `prefix` followed by exactly 64 lower-case hexadecimal digits.
bool has_digest_suffix(std::string_view text, std::string_view prefix);

enum class InputDeviceClass : std::uint8_t { keyboard, buttons, other };

// One opened input device: its stable id ("raw:" and 64 hex digits), a
// readable descriptor of its report stream, and its button codes in order.
struct InputDevice {
    std::string key;  // where it was found; the source does not open the same key twice
    std::string stable_id;
    int descriptor = -1;
    std::vector<std::uint16_t> button_codes;
};

// What listing says of a device, without opening it for reading.
struct InputDeviceInfo {
    std::string stable_id;
    InputDeviceClass kind = InputDeviceClass::other;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// Where the reader finds devices. Opening hands over the descriptors.
class InputDeviceSource {
public:
    virtual ~InputDeviceSource() = default;
    // The devices not among `open_keys`; a failure when the source cannot be
    // read at all.
    virtual std::expected<std::vector<InputDevice>, std::string> open_new(std::span<const std::string> open_keys) = 0;
    // Every device present, in the source's order.
    virtual std::expected<std::vector<InputDeviceInfo>, std::string> describe() = 0;
};

// The evdev nodes "event*" of `folder` (/dev/input), read-only; a node that
// does not answer as an input device is skipped.
std::unique_ptr<InputDeviceSource> evdev_device_source(std::filesystem::path folder);

// The control id of an input code on a device: "key:<scan>:<normal|e0|e1>" for
// keyboard keys, "hid:0:9:<n>:0" for the device's n-th button; none for a
// code that names neither.
std::optional<std::string> control_id_of(std::uint16_t code, std::span<const std::uint16_t> button_codes);

// One device that can serve as a push-to-talk control.
struct InputDeviceEntry {
    std::string stable_id;
    std::string label;  // "Keyboard", or "HID controller VVVV:PPPP"
    InputDeviceClass kind = InputDeviceClass::keyboard;
};
inline constexpr std::size_t kMaxSystemDevices = 256;
inline constexpr std::size_t kMaxListedDevices = 64;

// The keyboards and game controllers of `source`, at most 64; "unavailable"
// when the source cannot be read or holds more than 256 devices.
std::expected<std::vector<InputDeviceEntry>, RouteFailure> list_input_devices(InputDeviceSource& source);

// ---- the process's raw-input registrations ----------------------------------------

// Which part of the process hears which class of device: one record per
// usage (generic desktop page 1: usage 6 keyboards, 4 joysticks, 5 game pads),
// naming the target that receives it. The reader hears keys only while the
// keyboard usage is registered to it, and buttons only while joysticks or
// game pads are; a newer registration for a usage replaces the older one.
struct RawInputRegistration {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint32_t flags = 0;
    std::optional<std::uint64_t> target;

    bool operator==(const RawInputRegistration&) const = default;
};

inline constexpr std::uint16_t kDesktopUsagePage = 1;
inline constexpr std::uint16_t kKeyboardUsage = 6;
inline constexpr std::uint16_t kJoystickUsage = 4;
inline constexpr std::uint16_t kGamePadUsage = 5;
inline constexpr std::uint32_t kRawInputRemove = 0x1;
inline constexpr std::uint32_t kRawInputBackground = 0x100;
inline constexpr std::uint32_t kRawInputDeviceNotices = 0x2000;
inline constexpr std::size_t kMaxRawInputRegistrations = 512;

class RawInputRegistrations {
public:
    virtual ~RawInputRegistrations() = default;
    virtual std::expected<std::vector<RawInputRegistration>, std::string> registered() = 0;
    // One record: with kRawInputRemove the usage's record goes, else it
    // replaces the usage's record. False when refused (a target that is gone).
    virtual bool register_usage(const RawInputRegistration& record) = 0;
    virtual bool target_exists(std::uint64_t target) = 0;
};

// The process's own table, and the targets that may receive its usages.
class ProcessRawInput final : public RawInputRegistrations {
public:
    std::expected<std::vector<RawInputRegistration>, std::string> registered() override;
    bool register_usage(const RawInputRegistration& record) override;
    bool target_exists(std::uint64_t target) override;

    std::uint64_t open_target();
    void close_target(std::uint64_t target);
    // Whether `usage` of page 1 is registered to `target` now.
    bool delivers(std::uint16_t usage, std::uint64_t target);

private:
    std::mutex mutex_;
    std::vector<RawInputRegistration> records_;
    std::vector<std::uint64_t> targets_;
    std::uint64_t next_target_ = 1;
};

ProcessRawInput& process_raw_input();

// The reader's three registrations for `target`: keyboards, joysticks, game
// pads, heard in the background with device notices.
std::vector<RawInputRegistration> reader_registrations(std::uint64_t target);

// Gives each usage the reader took over back to what held it before, or
// removes the reader's record, only where the reader's record is still the
// one in force. Failures change nothing and are not reported.
void restore_raw_input_registrations(RawInputRegistrations& table, std::span<const RawInputRegistration> own,
                                     std::span<const RawInputRegistration> previous);

// ---- the registrar ----------------------------------------------------------------

class RouteRegistrar {
public:
    RouteRegistrar(std::shared_ptr<InputDeviceSource> source, std::shared_ptr<core::Clock> clock);
    ~RouteRegistrar();
    RouteRegistrar(const RouteRegistrar&) = delete;
    RouteRegistrar& operator=(const RouteRegistrar&) = delete;

    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> register_listening_routes(
        std::uint64_t epoch, std::vector<RouteEntry> entries);
    // Hears the first control pressed on any device within 10 s; that
    // control is then held for this route until it is released.
    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> register_detection_route(std::uint64_t epoch,
                                                                                             RouteAction action);
    // Stops the registration and removes its routes; the last one stops the
    // reader, and with `wait` this waits up to 2 s for it to end ("busy" when
    // it did not). Nothing for a registration already released.
    std::expected<void, RouteFailure> release_input_routes(const std::shared_ptr<RouteRegistration>& registration,
                                                           bool wait = true);

    std::expected<std::vector<InputDeviceEntry>, RouteFailure> list_input_devices();

private:
    struct Reader;
    struct Table;
    std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> add(std::shared_ptr<RouteRegistration> registration);

    std::shared_ptr<InputDeviceSource> source_;
    std::shared_ptr<core::Clock> clock_;
    // Held while a route is opened, including the wait for a reader.
    std::mutex slot_mutex_;
    std::unique_ptr<Table> table_;
    // Written with both locks held, so either lock reads it.
    std::shared_ptr<Reader> reader_;
};

}  // namespace zv::devices
