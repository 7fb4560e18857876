/*
 * Turns key and button records of evdev devices into events for registered routes, pushed through
 * bounded channels. RouteRegistrar puts a route into the Table and starts a Reader thread when
 * none is there to serve it. The thread opens devices through an InputDeviceSource, polls them,
 * names each control with control_id_of and hands it to Table::dispatch, which picks the routes
 * that hear it; it stops once no route is left. The table's mutex guards the routes and the hold,
 * slot_mutex_ serialises starting and reaping a reader, and where both are held slot_mutex_ is
 * locked first.
 */
#include "devices/input_routes.hpp"

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "os/thread.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <utility>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zv::devices {

// ---- the channel ------------------------------------------------------------------

bool RouteChannel::push(RouteEvent event) {
    {
        std::lock_guard lock(mutex_);
        // A full channel refuses the event at once and never makes the reader wait. The event is
        // lost, and Table::send closes the route for it.
        if (events_.size() >= kRouteChannelCapacity) return false;
        events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    ready_.notify_all();
    return true;
}

// Takes at most max events, oldest first, and returns an empty list at once when there are none.
std::vector<RouteEvent> RouteChannel::drain(std::size_t max) {
    std::lock_guard lock(mutex_);
    std::vector<RouteEvent> out;
    while (!events_.empty() && out.size() < max) {
        out.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return out;
}

std::optional<RouteEvent> RouteChannel::wait_one(core::Clock& clock, core::MonotonicTime deadline,
                                                 std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The clock may be a test's, so real time only bounds each wait and the
    // clock decides when the deadline is reached.
    for (auto now = clock.monotonic_now(); events_.empty() && now < deadline && !stop.stop_requested();
         now = clock.monotonic_now()) {
        // Neither a stop request nor a test's clock wakes the condition, so the 10 ms bound is
        // what gets them noticed. With 25 ms left on a real clock and no event, the waits are
        // about 10, 10 and 5 ms.
        ready_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(10)));
    }
    // The queue decides and not the deadline: an event that is already there is returned even when
    // the deadline has passed or a stop was requested.
    if (events_.empty()) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// ---- control ids ------------------------------------------------------------------

namespace {

// Keys whose code is not their set-1 scan code: the e0-prefixed keys.
constexpr std::array<std::pair<std::uint16_t, int>, 18> kExtendedKeys{{
    {KEY_KPENTER, 28}, {KEY_RIGHTCTRL, 29}, {KEY_KPSLASH, 53}, {KEY_SYSRQ, 55}, {KEY_RIGHTALT, 56},
    {KEY_HOME, 71},    {KEY_UP, 72},        {KEY_PAGEUP, 73},  {KEY_LEFT, 75},  {KEY_RIGHT, 77},
    {KEY_END, 79},     {KEY_DOWN, 80},      {KEY_PAGEDOWN, 81}, {KEY_INSERT, 82}, {KEY_DELETE, 83},
    {KEY_LEFTMETA, 91}, {KEY_RIGHTMETA, 92}, {KEY_COMPOSE, 93},
}};

}  // namespace

std::optional<std::string> control_id_of(std::uint16_t code, std::span<const std::uint16_t> button_codes) {
    if (code >= BTN_MISC) {
        const auto it = std::ranges::find(button_codes, code);
        // A button is named by its place among the device's own codes, counted from 1. With the
        // codes 304 and 305, code 305 gives "hid:0:9:2:0". A code the device did not announce has
        // no id.
        if (it == button_codes.end()) return std::nullopt;
        return fmt::format("hid:0:9:{}:0", (it - button_codes.begin()) + 1);
    }
    // Below KEY_F11 the evdev code is the set-1 scan code itself.
    if (code >= 1 && code <= KEY_KPDOT) return fmt::format("key:{}:normal", code);
    if (code == KEY_102ND) return "key:86:normal";
    if (code == KEY_F11) return "key:87:normal";
    if (code == KEY_F12) return "key:88:normal";
    // Pause is the one key whose scan code comes with the e1 prefix.
    if (code == KEY_PAUSE) return "key:29:e1";
    for (const auto& [key, scan] : kExtendedKeys) {
        // The left arrow, for example, has its own evdev code but shares scan code 75 with a
        // keypad key, so it becomes "key:75:e0" and the keypad key "key:75:normal".
        if (key == code) return fmt::format("key:{}:e0", scan);
    }
    return std::nullopt;
}

// ---- evdev devices ----------------------------------------------------------------

namespace {

// One bit per code from 0 to KEY_MAX, rounded up to whole bytes: KEY_MAX is 767, which gives 96
// bytes.
constexpr std::size_t kKeyBytes = (KEY_MAX + 8) / 8;

bool has_code(const std::array<unsigned char, kKeyBytes>& keys, unsigned code) {
    // Bit n stands in byte n / 8 at position n % 8, lowest first: code 30 is bit 6 of byte 3. The
    // code must not exceed KEY_MAX.
    return ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

// A keyboard has letters; a game controller has joystick or game pad buttons.
InputDeviceClass class_of(const std::array<unsigned char, kKeyBytes>& keys) {
    // Tested first, so a keyboard that also has game buttons still counts as a keyboard.
    if (has_code(keys, KEY_A) && has_code(keys, KEY_Z) && has_code(keys, KEY_SPACE)) return InputDeviceClass::keyboard;
    // Mouse buttons lie below BTN_JOYSTICK, so a plain mouse falls through to other.
    for (unsigned code = BTN_JOYSTICK; code <= BTN_THUMBR; ++code) {
        if (has_code(keys, code)) return InputDeviceClass::buttons;
    }
    return InputDeviceClass::other;
}

// What probe_node learned about a node. The descriptor is open and has no owner here: whoever
// receives the probe must close it or pass it on.
struct Probe {
    int fd = -1;
    InputDeviceInfo info;
    std::vector<std::uint16_t> button_codes;
};

class EvdevSource final : public InputDeviceSource {
public:
    explicit EvdevSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<std::vector<InputDevice>, std::string> open_new(std::span<const std::string> open_keys) override {
        auto nodes = ZV_TRY(event_nodes());
        std::vector<InputDevice> devices;
        for (const auto& path : nodes) {
            const auto key = path.string();
            // Skipped before the node is opened, so a device the reader already holds is not
            // opened a second time at every rescan.
            if (std::ranges::find(open_keys, key) != open_keys.end()) continue;
            if (auto probe = probe_node(path)) {
                // The descriptor passes to the caller with the device; the reader closes it.
                devices.push_back(InputDevice{key, std::move(probe->info.stable_id), probe->fd,
                                              std::move(probe->button_codes)});
            }
        }
        return devices;
    }

    std::expected<std::vector<InputDeviceInfo>, std::string> describe() override {
        auto nodes = ZV_TRY(event_nodes());
        std::vector<InputDeviceInfo> found;
        for (const auto& path : nodes) {
            // Only the description is wanted here, so the descriptor is closed at once.
            if (auto probe = probe_node(path)) {
                ::close(probe->fd);
                found.push_back(std::move(probe->info));
            }
        }
        return found;
    }

private:
    // In name order, so a listing keeps its order from one call to the next.
    std::expected<std::vector<std::filesystem::path>, std::string> event_nodes() const {
        std::error_code error;
        std::filesystem::directory_iterator it(folder_, error);
        // A folder that cannot be read is a failure; a readable one without event nodes gives an
        // empty list.
        if (error) return std::unexpected(fmt::format("{} cannot be read: {}", folder_.string(), error.message()));
        std::vector<std::filesystem::path> nodes;
        for (const auto& entry : it) {
            if (entry.path().filename().string().starts_with("event")) nodes.push_back(entry.path());
        }
        // The order is that of the text, so event10 comes before event2.
        std::ranges::sort(nodes);
        return nodes;
    }

    // None for a node that cannot be opened or does not answer as an input device.
    static std::optional<Probe> probe_node(const std::filesystem::path& path) {
        // Without O_NONBLOCK a read with nothing waiting would hold up the reader's whole loop.
        // O_CLOEXEC keeps the descriptor out of programs this process starts.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        input_id id{};
        std::array<char, 256> name{};
        std::array<unsigned char, kKeyBytes> keys{};
        // The name is read with one byte less than the buffer has, so the zero that ends it stays.
        if (::ioctl(fd, EVIOCGID, &id) < 0 || ::ioctl(fd, EVIOCGNAME(name.size() - 1), name.data()) < 0 ||
            ::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()) < 0) {
            ::close(fd);
            return std::nullopt;
        }
        std::array<char, 256> phys{};
        // Not every device reports a port, so a missing one is not a failure; the id then rests on
        // the numbers and the name alone.
        if (::ioctl(fd, EVIOCGPHYS(phys.size() - 1), phys.data()) < 0) phys[0] = '\0';
        Probe probe;
        probe.fd = fd;
        // The node's number changes with the order devices are plugged in;
        // what the device says of itself and of its port does not.
        probe.info.stable_id = "raw:" + core::sha256_hex(fmt::format("{:04x}:{:04x}:{:04x}:{:04x}:{}:{}", id.bustype,
                                                                     id.vendor, id.product, id.version, name.data(),
                                                                     phys.data()));
        probe.info.kind = class_of(keys);
        probe.info.vendor = id.vendor;
        probe.info.product = id.product;
        // Starts at the same BTN_MISC that control_id_of tests and runs upwards, because the place
        // in this list is the number in the control id.
        for (std::uint16_t code = BTN_MISC; code <= KEY_MAX; ++code) {
            if (has_code(keys, code)) probe.button_codes.push_back(code);
        }
        return probe;
    }

    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<InputDeviceSource> evdev_device_source(std::filesystem::path folder) {
    return std::make_unique<EvdevSource>(std::move(folder));
}

// ---- the route table --------------------------------------------------------------

namespace {

using core::log::logger;
using core::log::Level;

constexpr auto kRescanPeriod = std::chrono::seconds(1);
constexpr int kPollMs = 10;
constexpr auto kWarningPeriod = std::chrono::seconds(60);
constexpr std::size_t kMaxOpenDevices = 256;

// One reader per process: the process's raw-input registrations have one owner.
std::atomic<bool> g_reader_running{false};

}  // namespace

// The routes and the hold, shared by the registrar's callers and the reader thread.
struct RouteRegistrar::Table {
    struct Route {
        std::shared_ptr<RouteRegistration> registration;
        // While set and not passed, the route hears the next press of any control.
        std::optional<core::MonotonicTime> detecting_until;
        std::optional<core::MonotonicTime> last_warning;
        // Counts for the whole life of the route, while the count below starts again at each
        // warning and unreadable_in_row at each readable record.
        std::uint64_t unreadable_total = 0;
        std::uint64_t unreadable_since_warning = 0;
        std::uint32_t unreadable_in_row = 0;
    };

    // The control a detection caught stays with its route until released, so
    // that the press that was meant as a choice does not also act elsewhere.
    struct Hold {
        enum class State : std::uint8_t { none, held, route_gone };
        // none: no control is held. held: its route is still open. route_gone: the route has
        // closed but the control is still down, so its presses keep being withheld until the
        // release.
        State state = State::none;
        core::Uuid owner;
        // Checked together with the owner's id, so a hold matches only the registration that
        // caught it.
        std::uint64_t epoch = 0;
        std::string device_id;
        std::string control_id;
        RouteAction action = kNoRouteAction;
    };

    std::mutex mutex;
    std::vector<Route> routes;
    Hold hold;

    // All below with the mutex held.

    static bool closed(const Route& route) {
        // A registration held by the table alone has lost its owner.
        return route.registration->lost->load() || route.registration->stopped.load() ||
               route.registration.use_count() == 1;
    }

    static bool detecting(const Route& route, core::MonotonicTime at) {
        return route.detecting_until && at < *route.detecting_until;
    }

    static const RouteEntry* binding_of(const Route& route, const std::string& device_id, const std::string& control_id) {
        // The first matching entry wins when a control is listed twice. The pointer leads into the
        // registration and must not outlive it.
        const auto it = std::ranges::find_if(route.registration->entries, [&](const RouteEntry& entry) {
            return entry.device_id == device_id && entry.control_id == control_id;
        });
        return it == route.registration->entries.end() ? nullptr : &*it;
    }

    bool owns_hold(const Route& route) const {
        return hold.state == Hold::State::held && hold.owner == route.registration->route_id &&
               hold.epoch == route.registration->epoch;
    }

    bool interested(const Route& route, const std::string& device_id, core::MonotonicTime at) const {
        // A detecting route wants any control, so every device matters to it.
        if (detecting(route, at)) return true;
        if (std::ranges::any_of(route.registration->entries,
                                [&](const RouteEntry& entry) { return entry.device_id == device_id; })) {
            return true;
        }
        return owns_hold(route) && hold.device_id == device_id;
    }

    bool any_interested(const std::string& device_id, core::MonotonicTime at) const {
        // A hold whose route has gone still counts. Otherwise the release would be dropped before
        // it is parsed, and the hold would never end.
        if (hold.state != Hold::State::none && hold.device_id == device_id) return true;
        return std::ranges::any_of(routes, [&](const Route& route) { return !closed(route) && interested(route, device_id, at); });
    }

    // Never waits: a full channel or one nobody reads any more closes the route.
    static void send(Route& route, RouteEventKind kind, RouteAction action, bool pressed,
                     const std::optional<std::string>& device_id, const std::string& control_id, core::MonotonicTime at) {
        auto& registration = *route.registration;
        // Safe to call on a route that closed earlier in the same pass; routes are only marked
        // here and are removed by purge().
        if (closed(route)) return;
        RouteEvent event;
        event.route_id = registration.route_id;
        event.epoch = registration.epoch;
        event.kind = kind;
        event.action = action;
        event.pressed = pressed;
        event.device_id = device_id;
        event.control_id = control_id;
        event.at = at;
        // The push comes first, so a routes_lost event is in the channel before the flag says that
        // the route is lost.
        if (!registration.channel->push(std::move(event)) || kind == RouteEventKind::routes_lost) {
            registration.lost->store(true);
        }
    }

    void purge() {
        std::erase_if(routes, [](const Route& route) { return closed(route); });
        // Routes are erased before this test, so a hold whose owner was just removed is seen as
        // ownerless.
        if (hold.state == Hold::State::held &&
            std::ranges::none_of(routes, [&](const Route& route) { return owns_hold(route); })) {
            hold.state = Hold::State::route_gone;
        }
    }

    void dispatch(const std::string& device_id, const std::string& control_id, bool pressed, core::MonotonicTime at) {
        if (pressed) {
            // The pointers lead into routes, so nothing may be added to or erased from it until
            // purge() at the end.
            std::vector<Route*> detectors;
            for (auto& route : routes) {
                if (!closed(route) && detecting(route, at)) detectors.push_back(&route);
            }
            if (!detectors.empty()) {
                for (auto* route : detectors) {
                    // A detection is over with its first press. Every detecting route hears that
                    // press, and no ordinary binding does.
                    route->detecting_until.reset();
                    send(*route, RouteEventKind::detected_control, route->registration->detection_action.value_or(kNoRouteAction),
                         true, device_id, control_id, at);
                }
                const auto& first = *detectors.front()->registration;
                // Only the first detecting route becomes the owner of the hold, although all of
                // them heard the press. The hold is filled in before purge(), which may erase the
                // route that first refers to.
                hold = Hold{Hold::State::held, first.route_id, first.epoch, device_id, control_id,
                            first.detection_action.value_or(kNoRouteAction)};
                purge();
                return;
            }
        }
        // Compares device and control, so other controls work as usual while one is held.
        const bool held = hold.state != Hold::State::none && hold.device_id == device_id && hold.control_id == control_id;
        if (!held) {
            std::vector<std::pair<Route*, RouteAction>> matches;
            for (auto& route : routes) {
                if (closed(route)) continue;
                if (const auto* entry = binding_of(route, device_id, control_id)) matches.emplace_back(&route, entry->action);
            }
            // Push-to-talk takes precedence across routes: when one route binds the control to it
            // and another binds the same control to something else, only the push-to-talk route
            // hears it. This holds for press and release alike.
            const bool push_to_talk = std::ranges::any_of(matches, [](const auto& match) { return match.second == kPushToTalkAction; });
            for (auto& [route, action] : matches) {
                if (!push_to_talk || action == kPushToTalkAction) {
                    send(*route, RouteEventKind::control_transition, action, pressed, device_id, control_id, at);
                }
            }
        } else {
            Route* holder = nullptr;
            for (auto& route : routes) {
                if (!closed(route) && owns_hold(route)) holder = &route;
            }
            // With the route gone there is no holder, and further presses of the held control
            // reach nobody.
            if (holder) send(*holder, RouteEventKind::control_transition, hold.action, pressed, device_id, control_id, at);
            if (!pressed) {
                // Auto-repeat counts as a press, so a detection can catch a key that was already
                // down. Routes that heard its first press still need the release, so it goes to
                // every route that binds the control.
                for (auto& route : routes) {
                    if (closed(route)) continue;
                    const auto* entry = binding_of(route, device_id, control_id);
                    // The holder has already been sent this release under the hold's action. It
                    // hears a second one only if its own binding has a different action.
                    if (!entry || (&route == holder && entry->action == hold.action)) continue;
                    send(route, RouteEventKind::control_transition, entry->action, false, device_id, control_id, at);
                }
                hold = Hold{};
            }
        }
        purge();
    }

    void devices_changed(core::MonotonicTime at) {
        for (auto& route : routes) send(route, RouteEventKind::devices_changed, 0, false, std::nullopt, {}, at);
        purge();
    }

    void device_lost(const std::string& device_id, core::MonotonicTime at) {
        for (auto& route : routes) {
            // Asked before the hold is cleared below, because holding a control of the device is
            // one of the ways to be interested in it.
            if (interested(route, device_id, at)) {
                send(route, RouteEventKind::device_release, 0, false, device_id, {}, at);
            }
        }
        // The release of the held control can no longer arrive, so the hold would otherwise last
        // for good.
        if (hold.state != Hold::State::none && hold.device_id == device_id) hold = Hold{};
        devices_changed(at);
    }

    void unreadable(const std::string& device_id, core::MonotonicTime at) {
        for (auto& route : routes) {
            if (closed(route) || !interested(route, device_id, at)) continue;
            route.unreadable_total += 1;
            route.unreadable_since_warning += 1;
            route.unreadable_in_row += 1;
            // The first unreadable report is logged at once with count 1. If five more follow
            // within the minute, they stay silent, and the next one after it is logged with count
            // 6 and total 7.
            if (!route.last_warning || at - *route.last_warning >= kWarningPeriod) {
                route.last_warning = at;
                core::log::event(logger<"input::routes">(), Level::warn, "ignored unreadable input reports",
                                 {{"count", route.unreadable_since_warning}, {"total", route.unreadable_total}});
                route.unreadable_since_warning = 0;
            }
            // At the limit the event becomes routes_lost, on which send() closes the route and
            // purge() removes it.
            const bool lost = route.unreadable_in_row >= kUnreadableReportLimit;
            send(route, lost ? RouteEventKind::routes_lost : RouteEventKind::unreadable_report, 0, false, device_id, {}, at);
        }
        purge();
    }

    void readable(const std::string& device_id, core::MonotonicTime at) {
        for (auto& route : routes) {
            // Any readable record of a device the route cares about ends the run, so only
            // uninterrupted failures reach the limit.
            if (route.unreadable_in_row != 0 && interested(route, device_id, at)) route.unreadable_in_row = 0;
        }
    }

    // Every route closes; with `tell` the open ones hear that their input is lost.
    void close_all(bool tell, core::MonotonicTime at) {
        for (auto& route : routes) {
            if (tell) send(route, RouteEventKind::routes_lost, 0, false, std::nullopt, {}, at);
            // Set for every route, including those whose channel took no message, so each owner
            // can see that its registration is dead.
            route.registration->lost->store(true);
        }
        routes.clear();
        hold = Hold{};
    }
};

// ---- the reader -------------------------------------------------------------------

namespace {

struct OpenDevice {
    InputDevice device;
};

// busy: another reader owns the process's input. unavailable: this one could not start.
enum class StartReport : std::uint8_t { started, busy, unavailable };

struct StartAnswer {
    StartReport report = StartReport::unavailable;
    std::string text;
};

}  // namespace

// The thread that reads the devices. It refers to its registrar, so the registrar must join it
// before going away.
struct RouteRegistrar::Reader {
    RouteRegistrar& owner;
    // Atomic, as other threads ask for the end through it. finished is set after run() has
    // returned, and failed records that an exception ended the reader.
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
    std::thread thread;
    // The thread's own.
    std::vector<OpenDevice> devices;
    std::uint64_t target = 0;
    std::vector<RawInputRegistration> previous;
    std::vector<RawInputRegistration> own;

    explicit Reader(RouteRegistrar& registrar) : owner(registrar) {}
    // Covers the path on which set_up fails after devices were opened. After a normal end the list
    // is already empty.
    ~Reader() { close_devices(); }

    void close_devices() {
        for (auto& open : devices) ::close(open.device.descriptor);
        devices.clear();
    }

    // Events are stamped by the registrar's clock, which may be a test's.
    core::MonotonicTime now() const { return owner.clock_->monotonic_now(); }

    // The number of devices found, or the source's failure.
    std::expected<std::size_t, std::string> rescan() {
        std::vector<std::string> keys;
        // The keys of the open devices go along, so that the source returns only new ones.
        for (const auto& open : devices) keys.push_back(open.device.key);
        auto found = ZV_TRY(owner.source_->open_new(keys));
        for (auto& device : found) devices.push_back(OpenDevice{std::move(device)});
        return found.size();
    }

    void run(std::promise<StartAnswer>& answer) {
        os::set_thread_name("divuved-native-input");
        // The flag belongs to whichever reader set it first. The one that finds it set leaves
        // without clearing it.
        if (g_reader_running.exchange(true)) {
            // Set before the table is closed, so that no route is added to a reader that is
            // already leaving.
            stop.store(true);
            {
                std::lock_guard lock(owner.table_->mutex);
                owner.table_->close_all(false, now());
            }
            answer.set_value({StartReport::busy, "another input reader runs in this process"});
            return;
        }
        bool answered = false;
        try {
            if (auto failure = set_up()) {
                stop.store(true);
                {
                    std::lock_guard lock(owner.table_->mutex);
                    owner.table_->close_all(true, now());
                }
                shut_down_registrations();
                answer.set_value({StartReport::unavailable, std::move(*failure)});
                // Cleared only after the registrations are given back, so that the next reader
                // does not take this one's for the state to restore later.
                g_reader_running.store(false);
                return;
            }
            answer.set_value({StartReport::started, {}});
            // A promise can be answered only once. The handler below has to know whether an
            // exception came before or after the answer.
            answered = true;
            loop();
        } catch (...) {
            failed.store(true);
            if (!answered) answer.set_value({StartReport::unavailable, "the input reader failed to start"});
            // The lock ends with the handler. The shutdown below takes the same mutex again, which
            // would deadlock if it were still held.
            std::lock_guard lock(owner.table_->mutex);
            owner.table_->close_all(true, now());
        }
        // Shutdown: the caches go, every route closes, the registrations are given back.
        close_devices();
        {
            std::lock_guard lock(owner.table_->mutex);
            owner.table_->close_all(false, now());
        }
        shut_down_registrations();
        g_reader_running.store(false);
    }

    // The failure's text, or none when the reader is ready.
    std::optional<std::string> set_up() {
        auto& raw = process_raw_input();
        target = raw.open_target();
        auto before = raw.registered();
        if (!before) return "the raw-input registrations cannot be read: " + before.error();
        if (before->size() > kMaxRawInputRegistrations) return std::string("too many raw-input registrations");
        // Kept before anything is registered, as the state that shut_down_registrations goes back
        // to.
        previous = std::move(*before);
        for (const auto& record : reader_registrations(target)) {
            if (!raw.register_usage(record)) return std::string("the raw-input usages cannot be registered");
            // Noted only after it succeeded, so a failure half way leaves exactly the registered
            // ones to be undone.
            own.push_back(record);
        }
        // The first scan decides whether there is any input to route at all.
        if (auto scanned = rescan(); !scanned) return std::move(scanned.error());
        if (devices.size() > kMaxOpenDevices) return fmt::format("more than {} input devices", kMaxOpenDevices);
        return std::nullopt;
    }

    void shut_down_registrations() {
        auto& raw = process_raw_input();
        // The registrations are restored before the target they were made for is closed.
        restore_raw_input_registrations(raw, own, previous);
        own.clear();
        raw.close_target(target);
    }

    void loop() {
        // Real time paces the scans; the registrar's clock serves only for the events.
        auto next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
        while (!stop.load()) {
            if (std::chrono::steady_clock::now() >= next_scan) {
                // A failed rescan is not fatal here, unlike in set_up: the open devices keep
                // working and the next scan is a second away. It runs without the table's mutex,
                // since opening nodes can take time.
                const auto found = rescan();
                next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
                std::lock_guard lock(owner.table_->mutex);
                if (devices.size() > kMaxOpenDevices) {
                    owner.table_->close_all(true, now());
                    stop.store(true);
                    break;
                }
                if (found && *found > 0) owner.table_->devices_changed(now());
            }
            {
                std::lock_guard lock(owner.table_->mutex);
                owner.table_->purge();
                // Decided under the mutex that add() holds when it looks at stop. A route is
                // therefore either seen here or finds stop set and gets a new reader; it cannot
                // slip in between.
                if (owner.table_->routes.empty()) stop.store(true);
            }
            if (stop.load()) break;
            // Built anew each round, in the order of devices, so that the same index serves both.
            std::vector<pollfd> fds;
            for (const auto& open : devices) fds.push_back(pollfd{open.device.descriptor, POLLIN, 0});
            if (fds.empty()) {
                // Without devices the loop keeps its pace by sleeping and goes on, so that a
                // device plugged in later is found by a rescan.
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            // The 10 ms limit is also how soon a stop request is noticed. A timeout and an
            // interrupted call both just start the next round.
            if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
            // Runs from the back, because erasing a device shifts those behind it. The ones in
            // front still match their entries in fds.
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                const bool readable = (fds[i].revents & POLLIN) != 0;
                // What is waiting is read first, even if the device has hung up as well; the
                // hang-up is handled in a later round.
                if (readable && read_reports(devices[i])) continue;
                // Hung up with nothing left to read, or an error: the device went away.
                {
                    std::lock_guard lock(owner.table_->mutex);
                    owner.table_->device_lost(devices[i].device.stable_id, now());
                }
                ::close(devices[i].device.descriptor);
                // Erasing the entry also drops its key, so the next rescan opens the node again if
                // it comes back.
                devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    // False when the device is gone.
    bool read_reports(OpenDevice& open) {
        // What does not fit stays in the kernel, and poll reports the descriptor again in the next
        // round.
        std::array<input_event, kRouteChannelCapacity> records{};
        const auto got = ::read(open.device.descriptor, records.data(), sizeof records);
        const auto at = now();
        if (got == 0) return false;
        // Nothing to read or an interrupting signal leaves the device in place; other errors, such
        // as an unplugged device, end it.
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        // Another part of the process may have taken a usage over since the last report.
        auto& raw = process_raw_input();
        const bool hears_keys = raw.delivers(kKeyboardUsage, target);
        const bool hears_buttons = raw.delivers(kJoystickUsage, target) || raw.delivers(kGamePadUsage, target);
        const auto& device_id = open.device.stable_id;
        auto& table = *owner.table_;
        // Held for the whole batch, so its records are dispatched without a route being added or
        // removed between them.
        std::lock_guard lock(table.mutex);
        // Input of a device nobody listens to is dropped before it is parsed.
        if (!table.any_interested(device_id, at)) return true;
        // A report is whole records; anything else is not one.
        if (static_cast<std::size_t>(got) % sizeof(input_event) != 0) {
            table.unreadable(device_id, at);
            return true;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(input_event); ++i) {
            const auto& record = records[i];
            // The kernel sends SYN_DROPPED when its buffer overflowed and events were lost, so it
            // counts as an unreadable report.
            const bool dropped = record.type == EV_SYN && record.code == SYN_DROPPED;
            // A key's value is 0 for release, 1 for press and 2 for repeat. The code is checked
            // here as well, before it is used as a control.
            const bool bad_key = record.type == EV_KEY && (record.code > KEY_MAX || record.value < 0 || record.value > 2);
            if (dropped || bad_key || record.type > EV_MAX) {
                table.unreadable(device_id, at);
                continue;
            }
            // Comes before the type test, so movements and sync records also show that the device
            // can be read.
            table.readable(device_id, at);
            if (record.type != EV_KEY) continue;
            // The same boundary as in control_id_of: codes from BTN_MISC up need a button usage
            // delivered to this reader, those below need the keyboard usage.
            if (!(record.code >= BTN_MISC ? hears_buttons : hears_keys)) continue;
            const auto control = control_id_of(record.code, open.device.button_codes);
            // Value 2 is the key's auto-repeat: handed on as a press, the routes decide.
            if (control) table.dispatch(device_id, *control, record.value != 0, at);
        }
        return true;
    }
};

// ---- the registrar ----------------------------------------------------------------

namespace {

// Waits up to 2 s for `finished`, looking every 2 ms.
bool await_end(const std::atomic<bool>& finished) {
    // Real time, so that a test's clock standing still cannot make this wait endless.
    const auto until = std::chrono::steady_clock::now() + kReaderWait;
    while (!finished.load()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

RouteRegistrar::RouteRegistrar(std::shared_ptr<InputDeviceSource> source, std::shared_ptr<core::Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)), table_(std::make_unique<Table>()) {}

// Closes the routes, then ends the thread. The thread uses the table, the clock and the source, so
// it must be gone before they are destroyed.
RouteRegistrar::~RouteRegistrar() {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard slot(slot_mutex_);
        std::lock_guard lock(table_->mutex);
        table_->close_all(false, clock_->monotonic_now());
        // Changes of reader_ are made with both mutexes held, so holding either one is enough to
        // read it.
        reader = std::exchange(reader_, nullptr);
    }
    if (reader) {
        reader->stop.store(true);
        // Joined after both locks are released, because the reader needs the table's mutex to shut
        // down. This wait has no time limit.
        if (reader->thread.joinable()) reader->thread.join();
    }
}

std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> RouteRegistrar::register_listening_routes(
    std::uint64_t epoch, std::vector<RouteEntry> entries) {
    // Epoch 0 is refused before anything is created, so no reader starts for it.
    if (epoch == 0) return std::unexpected(RouteFailure{"epoch 0 is not an epoch"});
    if (entries.empty()) return std::unexpected(RouteFailure{"no controls to route"});
    auto registration = std::make_shared<RouteRegistration>();
    registration->epoch = epoch;
    registration->entries = std::move(entries);
    return add(std::move(registration));
}

std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> RouteRegistrar::register_detection_route(
    std::uint64_t epoch, RouteAction action) {
    if (epoch == 0) return std::unexpected(RouteFailure{"epoch 0 is not an epoch"});
    auto registration = std::make_shared<RouteRegistration>();
    registration->epoch = epoch;
    registration->detection_action = action;
    // add() copies this deadline into the route. Once it has passed, the route no longer catches a
    // press but stays in the table until it is released or lost.
    registration->deadline = clock_->monotonic_now() + kDetectionWindow;
    return add(std::move(registration));
}

// Hands the route to the running reader, or reaps the last one and starts another. slot_mutex_ is
// held throughout, so two callers cannot start readers at the same time; the reader never takes
// that mutex, so waiting for it here cannot deadlock.
std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> RouteRegistrar::add(
    std::shared_ptr<RouteRegistration> registration) {
    registration->route_id = core::new_uuid_v4();
    Table::Route route;
    route.registration = registration;
    route.detecting_until = registration->deadline;
    const auto refuse = [&](std::string text, RouteFailureCode code) {
        // Marks the registration as lost, so that a route already in the table counts as closed
        // too.
        registration->lost->store(true);
        return std::unexpected(RouteFailure{std::move(text), code});
    };
    std::lock_guard slot(slot_mutex_);
    if (reader_) {
        {
            std::lock_guard lock(table_->mutex);
            // Checked under the table's mutex, together with the insertion. The reader sets stop
            // under the same mutex when it finds no routes.
            if (!reader_->stop.load() && !reader_->finished.load()) {
                table_->routes.push_back(std::move(route));
                return registration;
            }
        }
        // The last reader is on its way out: a new one starts once it has gone.
        if (!await_end(reader_->finished)) return refuse("the input reader has not stopped", RouteFailureCode::busy);
        // Read before the reader is dropped. After a failure this call is refused, but the slot is
        // free and the next call starts a new reader.
        const bool failed = reader_->failed.load();
        reader_->thread.join();
        {
            std::lock_guard lock(table_->mutex);
            reader_.reset();
        }
        if (failed) return refuse("the input reader failed", RouteFailureCode::unavailable);
    }
    {
        std::lock_guard lock(table_->mutex);
        table_->close_all(false, clock_->monotonic_now());
        // The route goes in before the thread starts, because the reader stops in its first round
        // if it finds the table empty.
        table_->routes.push_back(std::move(route));
    }
    auto reader = std::make_shared<Reader>(*this);
    // Shared with the thread, because this method may give up waiting while the thread has yet to
    // give its answer.
    auto answer = std::make_shared<std::promise<StartAnswer>>();
    auto started = answer->get_future();
    try {
        // finished is set after run() has returned, so whoever sees it can join almost at once.
        // The thread holds a plain pointer, so the reader must be joined or kept in reader_ before
        // this method returns.
        reader->thread = std::thread([reader_ptr = reader.get(), answer] { reader_ptr->run(*answer); reader_ptr->finished.store(true); });
    } catch (const std::system_error& error) {
        std::lock_guard lock(table_->mutex);
        table_->close_all(false, clock_->monotonic_now());
        return refuse(fmt::format("the input reader cannot start: {}", error.what()), RouteFailureCode::unavailable);
    }
    // This answer stands if the thread says nothing within kReaderWait.
    StartAnswer report{StartReport::unavailable, "the input reader did not answer"};
    if (started.wait_for(kReaderWait) == std::future_status::ready) report = started.get();
    if (report.report == StartReport::started) {
        std::lock_guard lock(table_->mutex);
        // Published only after a successful start, so a release does not find a reader that is
        // still setting up.
        reader_ = std::move(reader);
        return registration;
    }
    // Needed after a timeout, when the thread may still be about to start its loop. After a
    // reported failure it is already set or changes nothing.
    reader->stop.store(true);
    if (await_end(reader->finished)) {
        reader->thread.join();
    } else {
        // Kept so that the next opening waits for it.
        std::lock_guard lock(table_->mutex);
        reader_ = std::move(reader);
    }
    return refuse(std::move(report.text),
                  report.report == StartReport::busy ? RouteFailureCode::busy : RouteFailureCode::unavailable);
}

std::expected<void, RouteFailure> RouteRegistrar::release_input_routes(
    const std::shared_ptr<RouteRegistration>& registration, bool wait) {
    // The exchange makes a second release of the same registration do nothing and return success.
    // The flag alone already closes the route for the reader.
    if (!registration || registration->stopped.exchange(true)) return {};
    std::shared_ptr<Reader> stopping;
    {
        std::lock_guard lock(table_->mutex);
        std::erase_if(table_->routes, [&](const Table::Route& route) { return route.registration == registration; });
        // Lets go of the hold if this route owned it. The control stays withheld until it is
        // released.
        table_->purge();
        if (table_->routes.empty() && reader_) {
            reader_->stop.store(true);
            // The shared pointer keeps the reader alive for the wait below, even if another call
            // drops reader_ meanwhile.
            stopping = reader_;
        }
    }
    // Without waiting, the thread ends by itself and is joined by the next add() or by the
    // destructor.
    if (!stopping || !wait) return {};
    // Taken only after the table's mutex was released, which keeps the order of the two locks.
    std::lock_guard slot(slot_mutex_);
    // Another opening or release may have seen it end already.
    if (reader_ != stopping) return {};
    if (!await_end(stopping->finished)) return std::unexpected(RouteFailure{"the input reader has not stopped", RouteFailureCode::busy});
    const bool failed = stopping->failed.load();
    stopping->thread.join();
    {
        std::lock_guard lock(table_->mutex);
        reader_.reset();
    }
    // The route itself is released by now; this tells the caller that the reader ended through an
    // exception.
    if (failed) return std::unexpected(RouteFailure{"the input reader failed", RouteFailureCode::unavailable});
    return {};
}

std::expected<std::vector<InputDeviceEntry>, RouteFailure> RouteRegistrar::list_input_devices() {
    return devices::list_input_devices(*source_);
}

}  // namespace zv::devices
