// The folder audio host: each WAV file of a folder is an input device whose
// stream plays the file once. Little-endian WAV on a little-endian machine.

#include "devices/audio_input.hpp"

#include "core/try.hpp"
#include "os/thread.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <thread>

namespace zv::devices {
namespace {

// deliver() reads file bytes straight into an array of samples without swapping them, so a
// big-endian build would play noise.
static_assert(std::endian::native == std::endian::little, "the WAV reader copies samples as they are stored");

constexpr std::string_view kWavExtension = ".wav";
// Counted in frames, not samples: a stereo buffer holds 512 * 2 = 1024 samples.
constexpr std::size_t kFramesPerBuffer = 512;

// What the header says of the recording. `data_offset` is a position from the start of the file;
// `data_bytes` is the header's claim, which only deliver() puts to the test by reading.
struct WavLayout {
    AudioInputConfiguration configuration;
    std::uint32_t bytes_per_sample = 0;
    std::streamoff data_offset = 0;
    std::uint32_t data_bytes = 0;
};

// Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// WAV tag 1 is integer PCM and tag 3 is IEEE float. Other pairs, such as 24-bit PCM, come out as
// unsupported: such a file is still listed and its configuration can be read, but
// open_input_stream refuses it.
AudioSampleFormat format_of(std::uint16_t tag, std::uint16_t bits) {
    if (tag == 1 && bits == 16) return AudioSampleFormat::i16;
    if (tag == 1 && bits == 32) return AudioSampleFormat::i32;
    if (tag == 3 && bits == 32) return AudioSampleFormat::f32;
    return AudioSampleFormat::unsupported;
}

// Walks the chunks in file order and stops at the first data chunk, leaving its samples unread.
// Each pass consumes at least a chunk head or returns, so a file without a data chunk ends at the
// failed read of the next head.
std::expected<WavLayout, std::string> read_layout(std::ifstream& in, const std::filesystem::path& path) {
    const auto bad = [&](std::string_view why) {
        return std::unexpected("'" + path.string() + "' is not a WAV recording: " + std::string(why));
    };
    std::array<unsigned char, 12> riff{};
    if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size())) return bad("too short");
    if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
        return bad("no RIFF/WAVE header");
    }
    WavLayout layout;
    bool have_format = false;
    for (;;) {
        std::array<unsigned char, 8> head{};
        if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return bad("no data chunk");
        const std::uint32_t size = le32(head.data() + 4);
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            // The bit depth sits in bytes 14 and 15, so fewer than 16 bytes will not do; 64 is the
            // size of the array the chunk is read into.
            if (size < 16 || size > 64) return bad("format chunk of an unexpected size");
            std::array<unsigned char, 64> fmt{};
            if (!in.read(reinterpret_cast<char*>(fmt.data()), size)) return bad("cut format chunk");
            std::uint16_t tag = le16(fmt.data());
            const std::uint16_t bits = le16(fmt.data() + 14);
            // The extensible form names its real format in the first two bytes of its sub-format.
            if (tag == 0xFFFE && size >= 26) tag = le16(fmt.data() + 24);
            layout.configuration.channels = le16(fmt.data() + 2);
            layout.configuration.sample_rate = le32(fmt.data() + 4);
            // An extensible chunk under 26 bytes keeps the tag 0xFFFE here and so becomes
            // unsupported.
            layout.configuration.format = format_of(tag, bits);
            layout.bytes_per_sample = bits / 8;
            have_format = true;
        } else if (std::memcmp(head.data(), "data", 4) == 0) {
            if (!have_format) return bad("data before the format chunk");
            // The stream stands just past the chunk head. With a 16-byte format chunk right after
            // the RIFF header, that is 12 + 8 + 16 + 8 = 44.
            layout.data_offset = in.tellg();
            layout.data_bytes = size;
            return layout;
        } else {
            // RIFF pads chunks of odd size with one byte that the size leaves out: a size of 5
            // skips 6. The sum is taken in the wider type, so a huge size does not wrap.
            in.seekg(std::streamoff(size) + (size & 1U), std::ios::cur);
        }
        // The format chunk was read rather than skipped, so its pad byte is still ahead; other
        // chunks had theirs skipped above.
        if ((size & 1U) != 0 && std::memcmp(head.data(), "fmt ", 4) == 0) in.seekg(1, std::ios::cur);
    }
}

// Hands back the open stream with its layout, so the caller reads samples from the same file whose
// header was checked.
std::expected<std::pair<std::ifstream, WavLayout>, std::string> open_recording(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("the input device '" + path.stem().string() + "' is not present");
    auto layout = ZV_TRY(read_layout(in, path));
    return std::pair{std::move(in), layout};
}

// Playback starts in the constructor and ends with the file or a stop. The thread's lambda owns
// the file, the layout and the callbacks, so the references play() takes stay valid as long as the
// thread runs.
class FileInputStream final : public AudioInputStream {
public:
    FileInputStream(std::ifstream in, WavLayout layout, AudioInputCallbacks callbacks)
        : thread_([in = std::move(in), layout, callbacks = std::move(callbacks)](std::stop_token stop) mutable {
              os::set_thread_name("divuved-audio-file");
              play(stop, in, layout, callbacks);
          }) {}

    // The stop is seen between buffers, so the join waits for a callback under way to return. A
    // callback must therefore not destroy its own stream: a thread cannot join itself.
    ~FileInputStream() override {
        thread_.request_stop();
        thread_.join();
    }

private:
    // Returns false only when the file ends before `bytes` do; a stop counts as true. For 2500
    // bytes of 16-bit stereo, `left` starts at 1250 and the callback gets 1024 samples, then 226.
    template <typename Sample>
    static bool deliver(std::stop_token& stop, std::ifstream& in, std::uint32_t bytes, std::uint32_t channels,
                        const AudioInputCallbacks& callbacks) {
        const std::size_t per_buffer = kFramesPerBuffer * channels;
        std::vector<Sample> samples(per_buffer);
        std::uint64_t left = bytes / sizeof(Sample);
        while (left > 0 && !stop.stop_requested()) {
            const std::size_t take = std::size_t(std::min<std::uint64_t>(left, per_buffer));
            in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(take * sizeof(Sample)));
            const auto got = std::size_t(in.gcount()) / sizeof(Sample);
            // The span points into `samples`, which the next read overwrites, so the callback has
            // to copy what it wants to keep. On a short read the samples that did arrive are still
            // delivered before the failure is returned.
            if (got > 0) callbacks.data(AudioInputBuffer{std::span<const Sample>(samples.data(), got)});
            if (got < take) return false;
            left -= take;
        }
        return true;
    }

    static void play(std::stop_token stop, std::ifstream& in, const WavLayout& layout,
                     const AudioInputCallbacks& callbacks) {
        // A header may claim 0 channels. The buffer would then hold no samples, `left` would never
        // shrink and the loop in deliver() would not end.
        const auto channels = std::max<std::uint32_t>(layout.configuration.channels, 1);
        bool whole = true;
        switch (layout.configuration.format) {
        case AudioSampleFormat::i16: whole = deliver<std::int16_t>(stop, in, layout.data_bytes, channels, callbacks); break;
        case AudioSampleFormat::i32: whole = deliver<std::int32_t>(stop, in, layout.data_bytes, channels, callbacks); break;
        case AudioSampleFormat::f32: whole = deliver<float>(stop, in, layout.data_bytes, channels, callbacks); break;
        // Neither arrives through open_input_stream: format_of never yields u16, and unsupported
        // is refused there.
        case AudioSampleFormat::u16:
        case AudioSampleFormat::unsupported: break;
        }
        // A recording shorter than its header says is a device that stopped mid-stream.
        if (!whole && !stop.stop_requested() && callbacks.error) {
            callbacks.error("the input device stopped delivering samples");
        }
    }

    std::jthread thread_;
};

class FileAudioHost final : public AudioHost {
public:
    explicit FileAudioHost(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Reads only directory entries, not headers, so a damaged file is listed and fails later, when
    // its configuration is asked for. The extension is compared exactly: "a.WAV" is not listed.
    std::expected<std::vector<AudioInputDevice>, std::string> input_devices() override {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder_, ec);
        if (ec) return std::unexpected("the audio input folder cannot be read: " + ec.message());
        std::vector<AudioInputDevice> devices;
        for (const auto& entry : it) {
            const auto& path = entry.path();
            if (path.extension() != kWavExtension || !entry.is_regular_file(ec)) continue;
            devices.push_back({path.stem().string(), path.stem().string()});
        }
        // Directory order is unspecified; sorting keeps the list, and with it the default device,
        // the same from call to call.
        std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return devices;
    }

    // The first device in name order.
    std::optional<std::string> default_input_device() override {
        // An unreadable folder looks the same as an empty one here: no default device.
        auto devices = input_devices();
        if (!devices || devices->empty()) return std::nullopt;
        return devices->front().name;
    }

    std::expected<AudioInputConfiguration, std::string> default_input_configuration(
        std::string_view device_name) override {
        auto opened = ZV_TRY(open_recording(path_of(device_name)));
        return opened.second.configuration;
    }

    std::expected<std::unique_ptr<AudioInputStream>, std::string> open_input_stream(
        std::string_view device_name, const AudioInputConfiguration& configuration,
        AudioInputCallbacks callbacks) override {
        auto opened = ZV_TRY(open_recording(path_of(device_name)));
        const auto& found = opened.second.configuration;
        // Samples are delivered as stored, with no conversion, so the asked configuration has to
        // match the file in all three fields.
        if (found.channels != configuration.channels || found.sample_rate != configuration.sample_rate ||
            found.format != configuration.format || found.format == AudioSampleFormat::unsupported) {
            return std::unexpected("the input device '" + std::string(device_name) +
                                   "' does not record in the asked configuration");
        }
        // deliver() reads from wherever the stream stands, so it has to be at the first sample
        // before the thread takes it over.
        if (!opened.first.seekg(opened.second.data_offset)) {
            return std::unexpected("the input device '" + std::string(device_name) + "' cannot be read");
        }
        return std::make_unique<FileInputStream>(std::move(opened.first), opened.second, std::move(callbacks));
    }

private:
    // Undoes the naming in input_devices. The extension is appended, not replaced: "desk.mic.wav"
    // is listed as "desk.mic", and replacing would look for "desk.wav".
    std::filesystem::path path_of(std::string_view device_name) const {
        return folder_ / (std::string(device_name) + std::string(kWavExtension));
    }

    std::filesystem::path folder_;
};

}  // namespace

// Does not touch the folder; a missing one shows up as a failure of input_devices.
std::unique_ptr<AudioHost> audio_file_host(std::filesystem::path folder) {
    return std::make_unique<FileAudioHost>(std::move(folder));
}

}  // namespace zv::devices
