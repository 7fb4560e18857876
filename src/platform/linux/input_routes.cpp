#include "platform/input_routes.hpp"

#include "core/hash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zv::platform {

// ---- the channel ------------------------------------------------------------------

void RouteChannel::push(RouteEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (events_.size() >= kRouteChannelCapacity) return;
        events_.push_back(std::move(event));
    }
    ready_.notify_all();
}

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
        ready_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(10)));
    }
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
        if (it == button_codes.end()) return std::nullopt;
        return fmt::format("hid:0:9:{}:0", (it - button_codes.begin()) + 1);
    }
    // Below KEY_F11 the evdev code is the set-1 scan code itself.
    if (code >= 1 && code <= KEY_KPDOT) return fmt::format("key:{}:normal", code);
    if (code == KEY_102ND) return "key:86:normal";
    if (code == KEY_F11) return "key:87:normal";
    if (code == KEY_F12) return "key:88:normal";
    for (const auto& [key, scan] : kExtendedKeys) {
        if (key == code) return fmt::format("key:{}:e0", scan);
    }
    return std::nullopt;
}

// ---- evdev devices ----------------------------------------------------------------

namespace {

constexpr std::size_t kKeyBytes = (KEY_MAX + 8) / 8;

class EvdevSource final : public InputDeviceSource {
public:
    explicit EvdevSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<std::vector<InputDevice>, std::string> open_new(std::span<const std::string> open_keys) override {
        std::error_code error;
        std::filesystem::directory_iterator it(folder_, error);
        if (error) return std::unexpected(fmt::format("{} cannot be read: {}", folder_.string(), error.message()));
        std::vector<InputDevice> devices;
        for (const auto& entry : it) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with("event")) continue;
            const auto key = entry.path().string();
            if (std::ranges::find(open_keys, key) != open_keys.end()) continue;
            if (auto device = open_node(entry.path())) devices.push_back(std::move(*device));
        }
        return devices;
    }

private:
    // None for a node that cannot be opened or does not answer as an input device.
    static std::optional<InputDevice> open_node(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        input_id id{};
        std::array<char, 256> name{};
        std::array<unsigned char, kKeyBytes> keys{};
        if (::ioctl(fd, EVIOCGID, &id) < 0 || ::ioctl(fd, EVIOCGNAME(name.size() - 1), name.data()) < 0 ||
            ::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()) < 0) {
            ::close(fd);
            return std::nullopt;
        }
        std::array<char, 256> phys{};
        if (::ioctl(fd, EVIOCGPHYS(phys.size() - 1), phys.data()) < 0) phys[0] = '\0';
        InputDevice device;
        device.key = path.string();
        device.descriptor = fd;
        device.stable_id = "raw:" + core::sha256_hex(fmt::format("{:04x}:{:04x}:{:04x}:{:04x}:{}:{}", id.bustype,
                                                                 id.vendor, id.product, id.version, name.data(),
                                                                 phys.data()));
        for (std::uint16_t code = BTN_MISC; code <= KEY_MAX; ++code) {
            if ((keys[code / 8] >> (code % 8)) & 1) device.button_codes.push_back(code);
        }
        return device;
    }

    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<InputDeviceSource> evdev_device_source(std::filesystem::path folder) {
    return std::make_unique<EvdevSource>(std::move(folder));
}

// ---- the reader -------------------------------------------------------------------

namespace {

constexpr auto kRescanPeriod = std::chrono::seconds(1);
constexpr int kPollMs = 50;

struct OpenDevice {
    InputDevice device;
    std::uint32_t unreadable_in_row = 0;
};

bool routes_device(const RouteRegistration& route, const std::string& device_id) {
    return std::ranges::any_of(route.entries, [&](const RouteEntry& entry) { return entry.device_id == device_id; });
}

RouteEvent event_of(const RouteRegistration& route, RouteEventKind kind, RouteAction action, core::MonotonicTime at) {
    RouteEvent event;
    event.route_id = route.route_id;
    event.epoch = route.epoch;
    event.kind = kind;
    event.action = action;
    event.at = at;
    return event;
}

}  // namespace

struct RouteRegistrar::Reader {
    RouteRegistrar& owner;
    std::vector<OpenDevice> devices;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Reader(RouteRegistrar& registrar) : owner(registrar) {}
    ~Reader() {
        for (auto& open : devices) ::close(open.device.descriptor);
    }

    std::expected<void, std::string> rescan() {
        std::vector<std::string> keys;
        for (const auto& open : devices) keys.push_back(open.device.key);
        auto found = owner.source_->open_new(keys);
        if (!found) return std::unexpected(std::move(found.error()));
        for (auto& device : *found) devices.push_back(OpenDevice{std::move(device)});
        return {};
    }

    // Sends to every live registration `make` gives an event for.
    template <class Make>
    void dispatch(Make make) {
        std::lock_guard lock(owner.mutex_);
        for (const auto& route : owner.routes_) {
            if (route->stopped.load()) continue;
            if (auto event = make(*route)) route->channel->push(std::move(*event));
        }
    }

    void transition(const OpenDevice& open, std::uint16_t code, bool pressed, core::MonotonicTime at) {
        const auto control = control_id_of(code, open.device.button_codes);
        if (!control) return;
        const auto& device_id = open.device.stable_id;
        std::lock_guard lock(owner.mutex_);
        for (const auto& route : owner.routes_) {
            if (route->stopped.load()) continue;
            if (route->detection_action) {
                if (!pressed) continue;
                auto event = event_of(*route, RouteEventKind::detected_control, *route->detection_action, at);
                event.pressed = true;
                event.device_id = device_id;
                event.control_id = *control;
                route->channel->push(std::move(event));
                continue;
            }
            for (const auto& entry : route->entries) {
                if (entry.device_id != device_id || entry.control_id != *control) continue;
                auto event = event_of(*route, RouteEventKind::control_transition, entry.action, at);
                event.pressed = pressed;
                event.device_id = device_id;
                event.control_id = *control;
                route->channel->push(std::move(event));
            }
        }
    }

    void unreadable(OpenDevice& open, core::MonotonicTime at) {
        open.unreadable_in_row = std::min(open.unreadable_in_row + 1, kUnreadableReportLimit);
        const bool lost = open.unreadable_in_row >= kUnreadableReportLimit;
        const auto& device_id = open.device.stable_id;
        dispatch([&](RouteRegistration& route) -> std::optional<RouteEvent> {
            if (!route.detection_action && !routes_device(route, device_id)) return std::nullopt;
            if (lost) route.lost->store(true);
            auto event = event_of(route, lost ? RouteEventKind::routes_lost : RouteEventKind::unreadable_report, 0, at);
            event.device_id = device_id;
            return event;
        });
    }

    void released(const OpenDevice& open, core::MonotonicTime at) {
        const auto& device_id = open.device.stable_id;
        dispatch([&](RouteRegistration& route) -> std::optional<RouteEvent> {
            if (!routes_device(route, device_id)) return std::nullopt;
            auto event = event_of(route, RouteEventKind::device_release, 0, at);
            event.device_id = device_id;
            return event;
        });
    }

    // False when the device is gone.
    bool read_reports(OpenDevice& open) {
        std::array<input_event, kRouteChannelCapacity> records{};
        const auto got = ::read(open.device.descriptor, records.data(), sizeof records);
        const auto at = owner.clock_->monotonic_now();
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        // A report is whole records; anything else is not one.
        if (static_cast<std::size_t>(got) % sizeof(input_event) != 0) {
            unreadable(open, at);
            return true;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(input_event); ++i) {
            const auto& record = records[i];
            const bool dropped = record.type == EV_SYN && record.code == SYN_DROPPED;
            const bool bad_key = record.type == EV_KEY && (record.code > KEY_MAX || record.value < 0 || record.value > 2);
            if (dropped || bad_key || record.type > EV_MAX) {
                unreadable(open, at);
                continue;
            }
            open.unreadable_in_row = 0;
            // Value 2 is the key's auto-repeat: still held.
            if (record.type == EV_KEY && record.value != 2) transition(open, record.code, record.value == 1, at);
        }
        return true;
    }

    void run() {
        auto next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
        while (!stop.load()) {
            if (std::chrono::steady_clock::now() >= next_scan) {
                (void)rescan();
                next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
            }
            std::vector<pollfd> fds;
            for (const auto& open : devices) fds.push_back(pollfd{open.device.descriptor, POLLIN, 0});
            if (fds.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                const bool readable = (fds[i].revents & POLLIN) != 0;
                if (readable && read_reports(devices[i])) continue;
                // Hung up with nothing left to read, or an error: the device went away.
                released(devices[i], owner.clock_->monotonic_now());
                ::close(devices[i].device.descriptor);
                devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
};

RouteRegistrar::RouteRegistrar(std::shared_ptr<InputDeviceSource> source, std::shared_ptr<core::Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

RouteRegistrar::~RouteRegistrar() {
    std::unique_ptr<Reader> reader;
    {
        std::lock_guard lock(mutex_);
        routes_.clear();
        reader = std::move(reader_);
    }
    if (reader) {
        reader->stop.store(true);
        if (reader->thread.joinable()) reader->thread.join();
    }
}

std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> RouteRegistrar::register_listening_routes(
    std::uint64_t epoch, std::vector<RouteEntry> entries) {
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
    registration->deadline = clock_->monotonic_now() + kDetectionWindow;
    return add(std::move(registration));
}

std::expected<std::shared_ptr<RouteRegistration>, RouteFailure> RouteRegistrar::add(
    std::shared_ptr<RouteRegistration> registration) {
    registration->route_id = core::new_uuid_v4();
    std::lock_guard lock(mutex_);
    if (!reader_) {
        auto reader = std::make_unique<Reader>(*this);
        // The first scan decides whether there is any input to route at all.
        if (auto scanned = reader->rescan(); !scanned) return std::unexpected(RouteFailure{scanned.error()});
        reader->thread = std::thread([raw = reader.get()] { raw->run(); });
        reader_ = std::move(reader);
    }
    routes_.push_back(registration);
    return registration;
}

void RouteRegistrar::release_input_routes(const std::shared_ptr<RouteRegistration>& registration) {
    if (!registration || registration->stopped.exchange(true)) return;
    std::unique_ptr<Reader> reader;
    {
        std::lock_guard lock(mutex_);
        std::erase(routes_, registration);
        if (routes_.empty()) reader = std::move(reader_);
    }
    if (reader) {
        reader->stop.store(true);
        if (reader->thread.joinable()) reader->thread.join();
    }
}

}  // namespace zv::platform
