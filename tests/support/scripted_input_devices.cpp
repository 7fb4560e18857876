/*
 * Plays input devices through pipes: the test writes evdev records into one end, and a reader gets
 * a duplicate of the other from open_new(). plug() and unplug() change the device list that
 * open_new() and describe() report. mutex_ guards the list, the counters and the unreadable flag,
 * so a test may drive the devices while another thread scans them. Since the mutex is not
 * recursive, press(), release(), repeat() and send_dropped() leave the locking to send_record().
 */
#include "support/scripted_input_devices.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

namespace zv::test_support {

namespace {

// A short write counts as a failure too, since a cut record would shift all the records after it.
void write_all(int fd, const void* data, std::size_t size) {
    // Pipe writes of at most PIPE_BUF bytes arrive whole, as a report does.
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("scripted device write failed");
}

}  // namespace

// Closes this object's own ends. Duplicates handed out by open_new() belong to the reader and
// remain open until it closes them.
ScriptedInputDevices::~ScriptedInputDevices() {
    for (const auto& device : devices_) {
        ::close(device.read_end);
        ::close(device.write_end);
    }
}

void ScriptedInputDevices::plug(const std::string& stable_id, std::vector<std::uint16_t> button_codes,
                                devices::InputDeviceClass kind, std::uint16_t vendor, std::uint16_t product) {
    std::lock_guard lock(mutex_);
    int ends[2];
    // O_NONBLOCK makes a write to a full pipe fail, and so throw, instead of blocking with the
    // mutex held. The reader's duplicate shares the flag, so reading an empty pipe returns at
    // once.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for a scripted device");
    // The generation counter runs across all devices and never goes back. Plugging "pad",
    // unplugging it and plugging it again gives "pad#1" and then "pad#2".
    devices_.push_back(Device{stable_id, std::move(button_codes), kind, vendor, product, ends[0], ends[1], ++generations_});
}

void ScriptedInputDevices::unplug(const std::string& stable_id) {
    std::lock_guard lock(mutex_);
    const auto it = std::ranges::find(devices_, stable_id, &Device::stable_id);
    if (it == devices_.end()) return;
    ::close(it->read_end);
    ::close(it->write_end);
    // With the write end closed, the reader first gets what is still in the pipe and then the end
    // of the stream. An unknown id is ignored, whereas sending to one throws.
    devices_.erase(it);
}

// The caller must hold mutex_ and use the pointer before letting go, because plug() and unplug()
// can move or remove the entries.
ScriptedInputDevices::Device* ScriptedInputDevices::find(const std::string& stable_id) {
    const auto it = std::ranges::find(devices_, stable_id, &Device::stable_id);
    if (it == devices_.end()) throw std::runtime_error("no scripted device " + stable_id);
    return &*it;
}

void ScriptedInputDevices::send_record(const std::string& stable_id, std::uint16_t type, std::uint16_t code,
                                       std::int32_t value) {
    std::lock_guard lock(mutex_);
    // A key report as the kernel sends it: the key record, then the report's end.
    const input_event records[2] = {{{}, type, code, value}, {{}, EV_SYN, SYN_REPORT, 0}};
    // Both records go in one write, so a reader cannot catch the key without its report end. Other
    // types, such as the one send_dropped() uses, go out as a single record.
    write_all(find(stable_id)->write_end, records, type == EV_KEY ? sizeof records : sizeof records[0]);
}

void ScriptedInputDevices::press(const std::string& stable_id, std::uint16_t code) {
    // In evdev, value 1 is a key going down, 0 going up and 2 repeating. Nothing here tracks held
    // keys, so a test can send a release without a press.
    send_record(stable_id, EV_KEY, code, 1);
}

void ScriptedInputDevices::release(const std::string& stable_id, std::uint16_t code) {
    send_record(stable_id, EV_KEY, code, 0);
}

void ScriptedInputDevices::repeat(const std::string& stable_id, std::uint16_t code) {
    send_record(stable_id, EV_KEY, code, 2);
}

void ScriptedInputDevices::send_dropped(const std::string& stable_id) {
    send_record(stable_id, EV_SYN, SYN_DROPPED, 0);
}

void ScriptedInputDevices::send_bytes(const std::string& stable_id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    write_all(find(stable_id)->write_end, bytes.data(), bytes.size());
}

void ScriptedInputDevices::set_unreadable(bool unreadable) {
    std::lock_guard lock(mutex_);
    unreadable_ = unreadable;
}

int ScriptedInputDevices::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::expected<std::vector<devices::InputDevice>, std::string> ScriptedInputDevices::open_new(
    std::span<const std::string> open_keys) {
    std::lock_guard lock(mutex_);
    // Counted before the unreadable check, so failed scans show in listings() as well; describe()
    // does not count.
    ++listings_;
    if (unreadable_) return std::unexpected(std::string("scripted input cannot be read"));
    std::vector<devices::InputDevice> opened;
    for (const auto& device : devices_) {
        // A device plugged again is a new node, as the kernel numbers it anew.
        auto key = device.stable_id + "#" + std::to_string(device.generation);
        if (std::ranges::find(open_keys, key) != open_keys.end()) continue;
        // The reader owns what it is handed, so it gets its own descriptor.
        const int fd = ::fcntl(device.read_end, F_DUPFD_CLOEXEC, 0);
        // A device that cannot be duplicated is left out of this result without failing the
        // others. Its key was not handed out, so a later scan can try it again.
        if (fd < 0) continue;
        opened.push_back({std::move(key), device.stable_id, fd, device.button_codes});
    }
    return opened;
}

std::expected<std::vector<devices::InputDeviceInfo>, std::string> ScriptedInputDevices::describe() {
    std::lock_guard lock(mutex_);
    if (unreadable_) return std::unexpected(std::string("scripted input cannot be read"));
    std::vector<devices::InputDeviceInfo> found;
    for (const auto& device : devices_) found.push_back({device.stable_id, device.kind, device.vendor, device.product});
    return found;
}

}  // namespace zv::test_support
