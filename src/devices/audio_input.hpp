#pragma once

// Audio input devices: the input devices of the default audio host with their
// names and default configurations, and input streams that deliver their
// samples to a data callback on the host's own thread.
//
// The default host is PortAudio on its default host API (ALSA here). When the
// environment names a folder in ZARNEL_AUDIO_INPUT_FOLDER, the default host is
// that folder instead: each WAV file in it is one input device, named after
// the file without ".wav", and its stream delivers the file's samples once,
// as fast as the callback takes them. That is how a machine without a sound
// card (CI, a server) records.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::devices {

inline constexpr const char* kAudioInputFolderVariable = "ZARNEL_AUDIO_INPUT_FOLDER";

enum class AudioSampleFormat : std::uint8_t { i16, i32, u16, f32, unsupported };

struct AudioInputDevice {
    // The name the host knows the device by; a device is found again by it.
    std::string name;
    // The friendly name, else the description; empty when the host has neither.
    std::string label;
};

struct AudioInputConfiguration {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    AudioSampleFormat format = AudioSampleFormat::unsupported;
};

// One buffer of interleaved samples, in the stream's format.
using AudioInputBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                      std::span<const std::uint16_t>, std::span<const float>>;

struct AudioInputCallbacks {
    // Runs on the host's audio thread: must never block.
    std::function<void(const AudioInputBuffer&)> data;
    // The stream failed (the device went away, the host stopped it); no data
    // follows. Runs on whichever thread saw the failure.
    std::function<void(std::string_view)> error;
};

// A running input stream. Dropping it stops and closes it: when the
// destructor returns, no callback runs any more.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // The devices that can record (at least one input channel), in the
    // host's order; fails when the devices cannot be enumerated.
    virtual std::expected<std::vector<AudioInputDevice>, std::string> input_devices() = 0;
    // The name of the host's default input device, when it has one.
    virtual std::optional<std::string> default_input_device() = 0;
    virtual std::expected<AudioInputConfiguration, std::string> default_input_configuration(
        std::string_view device_name) = 0;
    // Builds the stream for the device with the configuration and starts it.
    virtual std::expected<std::unique_ptr<AudioInputStream>, std::string> open_input_stream(
        std::string_view device_name, const AudioInputConfiguration& configuration,
        AudioInputCallbacks callbacks) = 0;
};

// The host the environment chooses (see above).
std::unique_ptr<AudioHost> default_audio_host();

// The folder host on its own.
std::unique_ptr<AudioHost> audio_file_host(std::filesystem::path folder);

}  // namespace zv::devices
