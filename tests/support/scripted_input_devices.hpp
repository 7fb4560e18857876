#pragma once

// Input devices played by a test: each is a pipe that carries evdev report
// records (struct input_event) to the route registrar's reader, which reads
// it as it reads a device node. The identity a node would answer through
// ioctl comes from the script instead.

#include "devices/input_routes.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zv::test_support {

// Linux input codes used by the tests.
inline constexpr std::uint16_t kKeyF1 = 59;
inline constexpr std::uint16_t kKeyA = 30;
inline constexpr std::uint16_t kButtonTrigger = 0x120;  // BTN_TRIGGER, a joystick's first button
inline constexpr std::uint16_t kButtonThumb = 0x121;    // BTN_THUMB, its second

class ScriptedInputDevices final : public devices::InputDeviceSource {
public:
    ~ScriptedInputDevices() override;

    // A device appears: the reader opens it at its next scan. The class and
    // the ids are what listing the devices says of it.
    void plug(const std::string& stable_id, std::vector<std::uint16_t> button_codes,
              devices::InputDeviceClass kind = devices::InputDeviceClass::buttons, std::uint16_t vendor = 0,
              std::uint16_t product = 0);
    // It goes away: the reader sees its stream end.
    void unplug(const std::string& stable_id);

    void press(const std::string& stable_id, std::uint16_t code);
    void release(const std::string& stable_id, std::uint16_t code);
    // The key's auto-repeat while it is held.
    void repeat(const std::string& stable_id, std::uint16_t code);
    // Raw bytes as they come: a cut record, or records of nonsense.
    void send_bytes(const std::string& stable_id, std::span<const std::uint8_t> bytes);
    // One record of the kind the kernel sends when its buffer overflowed.
    void send_dropped(const std::string& stable_id);

    // While set, listing the devices fails as an unreadable folder does.
    void set_unreadable(bool unreadable);
    int listings() const;

    std::expected<std::vector<devices::InputDevice>, std::string> open_new(
        std::span<const std::string> open_keys) override;
    std::expected<std::vector<devices::InputDeviceInfo>, std::string> describe() override;

private:
    struct Device {
        std::string stable_id;
        std::vector<std::uint16_t> button_codes;
        devices::InputDeviceClass kind = devices::InputDeviceClass::buttons;
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        int read_end = -1;
        int write_end = -1;
        int generation = 0;
    };
    void send_record(const std::string& stable_id, std::uint16_t type, std::uint16_t code, std::int32_t value);
    Device* find(const std::string& stable_id);

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    bool unreadable_ = false;
    int listings_ = 0;
    int generations_ = 0;
};

}  // namespace zv::test_support
