#pragma once

// Microphone capture for push-to-talk: the microphones the driver can choose,
// and the capture of one listen, which turns whatever the device delivers into
// one mono 16 kHz utterance of 32-bit float samples.
//
// Everything here runs on the voice host thread except the data callback,
// which runs on the audio host's thread and never waits: it tries the
// capture's lock once and, when the host holds it, marks the input as lost.

#include "devices/audio_input.hpp"
#include "voice/voice_records.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::voice {

inline constexpr std::uint32_t kUtteranceSampleRate = 16'000;
inline constexpr std::size_t kStagingChunkSamples = 1024;
// 30 s at 16 kHz.
inline constexpr std::size_t kUtteranceCapacity = 480'000;
// Most samples one append may carry.
inline constexpr std::size_t kMaxAppendSamples = 4096;
// A shorter utterance is padded with silence up to 0.5 s.
inline constexpr std::size_t kShortestUtteranceSamples = 8000;
inline constexpr std::size_t kMaxMicrophones = 64;
inline constexpr std::uint32_t kMinMicrophoneChannels = 1;
inline constexpr std::uint32_t kMaxMicrophoneChannels = 32;
inline constexpr std::uint32_t kMinMicrophoneRate = 8'000;
inline constexpr std::uint32_t kMaxMicrophoneRate = 192'000;

struct Microphone {
    std::string id;
    std::string label;
    bool is_default = false;
};

// "mic:" and the SHA-256 of the device name.
std::string microphone_id_of(std::string_view device_name);

// At most 64 microphones in the host's order. A device without a name or a
// label is left out; a failure to enumerate the devices is "microphoneLost".
std::expected<std::vector<Microphone>, NativeVoiceError> list_microphones(devices::AudioHost& host);

enum class AppendOutcome : std::uint8_t {
    invalid_sample = 0,  // not finite, or magnitude above 1: the utterance is discarded
    too_long = 1,        // over 4096 samples at once, or past 30 s: the utterance is discarded
    closed = 2,          // the utterance was discarded before
    appended = 4,
};

// The samples of one listen, allocated whole when the capture opens.
class Utterance {
public:
    Utterance();

    std::span<const float> samples() const { return {samples_.data(), length_}; }
    std::size_t length() const { return length_; }
    bool closed() const { return closed_; }

private:
    friend AppendOutcome append_utterance(Utterance&, std::span<const float>);
    friend void discard_utterance(Utterance&);

    std::vector<float> samples_;
    std::size_t length_ = 0;
    bool closed_ = false;
};

AppendOutcome append_utterance(Utterance& utterance, std::span<const float> samples);
// Zeros a copy of the driver's voice and frees it.
void wipe_samples(std::vector<float>& samples);
// Wipes the samples (zeros), frees them and closes the utterance.
void discard_utterance(Utterance& utterance);

// What the data callback and the voice host share for one open stream. The
// host takes `mutex` (lock); the callback only ever tries it once.
struct CaptureShared {
    std::mutex mutex;
    // Guarded by `mutex`:
    std::vector<float> staging;  // the 1024-sample chunk
    std::size_t staging_length = 0;
    bool has_previous = false;
    float previous = 0.0F;
    std::uint32_t channels = 1;
    std::uint64_t input_frames = 0;
    double position = 0.0;  // the next output sample's position, in input frames
    std::uint32_t sample_rate = kUtteranceSampleRate;
    std::unique_ptr<Utterance> utterance;  // null once the host took it

    std::atomic<bool> listening{true};
    std::atomic<bool> input_lost{false};
    // The utterance's length as the callback last left it, read without the lock.
    std::atomic<std::size_t> recorded{0};

    CaptureShared(std::uint32_t channels, std::uint32_t sample_rate);
};

// The microphone's data callback: downmixes each frame, resamples to 16 kHz
// by linear interpolation and stages the samples into the utterance in
// chunks of 1024. Never waits and never allocates.
void divuved_callback(CaptureShared& shared, const devices::AudioInputBuffer& buffer) noexcept;

// One open microphone stream of a listen. Dropping it closes the stream and
// frees the samples (what a cancelled listen does).
class MicrophoneCapture {
public:
    MicrophoneCapture(MicrophoneCapture&&) noexcept = default;
    MicrophoneCapture& operator=(MicrophoneCapture&& other) noexcept;
    ~MicrophoneCapture();

    // Finds the configured microphone among the host's devices, checks its
    // default configuration (1 to 32 channels, 8 to 192 kHz, signed 16- or
    // 32-bit, unsigned 16-bit or float samples), and opens and starts its
    // stream. Any failure is "microphoneLost".
    static std::expected<MicrophoneCapture, NativeVoiceError> open(devices::AudioHost& host,
                                                                   std::string_view microphone_id);

    // Set when the callback could not take the capture's lock or refused a
    // sample, and when the stream failed.
    bool input_lost() const { return shared_->input_lost.load(std::memory_order_acquire); }
    // The 16 kHz samples recorded so far (read without taking the lock, so
    // that asking never makes the callback lose input).
    std::size_t recorded_samples() const;

    // Closes the stream and takes the utterance: "microphoneLost" when input
    // was lost or the utterance already taken, "inputLost" when it was
    // discarded or holds no sample; otherwise its samples, padded with zeros
    // to 0.5 s when shorter.
    std::expected<std::vector<float>, NativeVoiceError> finish();

private:
    MicrophoneCapture(std::shared_ptr<CaptureShared> shared, std::unique_ptr<devices::AudioInputStream> stream);
    void close_stream();
    void release();

    std::shared_ptr<CaptureShared> shared_;
    std::unique_ptr<devices::AudioInputStream> stream_;
};

}  // namespace zv::voice
