/*
 * Lists the microphones under hashed ids and records one of them as a mono utterance at a fixed
 * sample rate. `MicrophoneCapture::open` finds the device by its id and opens a stream whose
 * callback mixes the channels, resamples them and appends the result to the utterance in chunks.
 * The callbacks and the capture share one `CaptureShared`: its mutex guards the utterance, while
 * atomics carry the listening flag, the lost flag and the recorded length. `finish` closes the
 * stream before it takes the utterance, and a recording that is refused or abandoned is wiped.
 */
#include "voice/microphone.hpp"

#include "voice/device_label.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zv::voice {
namespace {

constexpr std::string_view kMicrophonePrefix = "mic:";

// Maps a device sample to the range -1 to 1: a signed 16-bit 16384 becomes 0.5, and an unsigned
// 16-bit 32768, its midpoint, becomes 0. Float samples pass unchanged and may lie outside the
// range, so `consume` clamps after mixing.
template <typename Sample>
float scaled(Sample x) {
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
        return float(x) / 32768.0F;
    } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
        return float(double(x) / 2147483648.0);
    } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
        return float(x) / 32768.0F - 1.0F;
    } else {
        return x;
    }
}

// Moves the staged samples into the utterance; false when it refused them.
bool flush_staging(CaptureShared& shared) {
    if (shared.staging_length == 0) return true;
    const auto outcome =
        append_utterance(*shared.utterance, std::span<const float>(shared.staging.data(), shared.staging_length));
    // The staged samples are voice too, so they are zeroed whether or not the utterance took them.
    std::fill_n(shared.staging.begin(), shared.staging_length, 0.0F);
    shared.staging_length = 0;
    // Published with release order for `recorded_samples`, which reads it without the lock. After
    // a refused append the length is 0.
    shared.recorded.store(shared.utterance->length(), std::memory_order_release);
    return outcome == AppendOutcome::appended;
}

// The resampling position, the previous frame and the frame count live in `shared`, so
// interpolation carries on across buffer boundaries. A false result makes the callback mark the
// input as lost.
template <typename Sample>
bool consume(CaptureShared& shared, std::span<const Sample> samples) {
    const std::uint32_t channels = shared.channels;
    if (samples.size() % channels != 0) {
        // The device changed its buffer layout: nothing recorded can be trusted.
        discard_utterance(*shared.utterance);
        return false;
    }
    // Input frames per output sample: 3 when the device runs at three times the utterance rate,
    // 0.5 when it runs at half of it.
    const double step = double(shared.sample_rate) / double(kUtteranceSampleRate);
    for (std::size_t frame = 0; frame < samples.size(); frame += channels) {
        float mono = 0.0F;
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Dividing before adding gives the mean of the channels: 0.8 and 0.4 mix to 0.6. One
            // non-finite value discards the whole recording, since clamping would let a NaN
            // through.
            const float term = scaled(samples[frame + c]) / float(channels);
            if (!std::isfinite(term)) {
                discard_utterance(*shared.utterance);
                return false;
            }
            mono += term;
        }
        mono = std::clamp(mono, -1.0F, 1.0F);
        // Emits each output sample that falls at or before this frame. At frame 3 with position
        // 2.5 the fraction is 0.5, halfway between frames 2 and 3. A step of 1.5 then moves the
        // position to 4.0, which waits for frame 4. With a step below 1, one frame can yield
        // several samples.
        while (shared.position <= double(shared.input_frames)) {
            float out = mono;
            if (shared.has_previous) {
                const double fraction = shared.position - (double(shared.input_frames) - 1.0);
                out = shared.previous + (mono - shared.previous) * float(fraction);
            }
            shared.staging[shared.staging_length++] = std::clamp(out, -1.0F, 1.0F);
            shared.position += step;
            // Flushed as soon as it is full, so the next write stays inside the staging buffer.
            if (shared.staging_length == kStagingChunkSamples && !flush_staging(shared)) return false;
        }
        shared.has_previous = true;
        shared.previous = mono;
        shared.input_frames += 1;
    }
    // Flushes the remainder, so a buffer that was consumed leaves nothing staged and the recorded
    // length is up to date.
    return flush_staging(shared);
}

}  // namespace

// Derived from the device name, not from its label. `open` computes it again to find the device,
// so both sides must use this function.
std::string microphone_id_of(std::string_view device_name) {
    return hashed_device_id(kMicrophonePrefix, device_name);
}

// Without a default input device the list is still returned, with no entry marked. Devices that
// share a name get the same id, and `open` then takes the first of them.
std::expected<std::vector<Microphone>, NativeVoiceError> list_microphones(devices::AudioHost& host) {
    const auto default_name = host.default_input_device();
    const auto default_id = default_name ? std::optional(microphone_id_of(*default_name)) : std::nullopt;
    auto devices = host.input_devices();
    if (!devices) return std::unexpected(NativeVoiceError::microphone_lost);
    std::vector<Microphone> microphones;
    // The limit counts positions, including skipped devices. `open` searches the same range by the
    // same rules, so a listed microphone can be found again while the device list is unchanged.
    for (std::size_t i = 0; i < devices->size() && i < kMaxMicrophones; ++i) {
        const auto& device = (*devices)[i];
        // A device with nothing to call it by cannot be chosen.
        if (device.name.empty() || device.label.empty()) continue;
        Microphone microphone{microphone_id_of(device.name), device_label(device.label), false};
        microphone.is_default = default_id && microphone.id == *default_id;
        microphones.push_back(std::move(microphone));
    }
    return microphones;
}

// The full capacity is allocated here, so appending from the audio callback copies into existing
// memory.
Utterance::Utterance() : samples_(kUtteranceCapacity, 0.0F) {}

// Takes a block whole or not at all. A block that is too long or holds an invalid sample also
// discards everything recorded before it, and later appends answer `closed`.
AppendOutcome append_utterance(Utterance& utterance, std::span<const float> samples) {
    if (utterance.closed_) return AppendOutcome::closed;
    // The block size is tested first, which keeps the sum that follows small enough not to wrap.
    if (samples.size() > kMaxAppendSamples || utterance.length_ + samples.size() > kUtteranceCapacity) {
        discard_utterance(utterance);
        return AppendOutcome::too_long;
    }
    for (const float sample : samples) {
        if (!std::isfinite(sample) || std::fabs(sample) > 1.0F) {
            discard_utterance(utterance);
            return AppendOutcome::invalid_sample;
        }
    }
    std::copy(samples.begin(), samples.end(), utterance.samples_.begin() + std::ptrdiff_t(utterance.length_));
    utterance.length_ += samples.size();
    return AppendOutcome::appended;
}

void discard_utterance(Utterance& utterance) {
    // The recording is the driver's voice: wiped before it is freed.
    std::fill(utterance.samples_.begin(), utterance.samples_.end(), 0.0F);
    // Swapping with an empty vector gives the memory back, which `clear` would not do.
    std::vector<float>().swap(utterance.samples_);
    utterance.length_ = 0;
    utterance.closed_ = true;
}

void wipe_samples(std::vector<float>& samples) {
    std::fill(samples.begin(), samples.end(), 0.0F);
    // Keep the zeros from being optimised away before the memory is released.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::vector<float>().swap(samples);
}

CaptureShared::CaptureShared(std::uint32_t channels_in, std::uint32_t sample_rate_in)
    : staging(kStagingChunkSamples, 0.0F),
      channels(channels_in),
      sample_rate(sample_rate_in),
      utterance(std::make_unique<Utterance>()) {}

// Runs on the audio side and must not wait, so it only tries the lock. A buffer dropped because
// the lock was held leaves a gap, and that marks the whole capture as lost.
void divuved_callback(CaptureShared& shared, const devices::AudioInputBuffer& buffer) noexcept {
    if (!shared.listening.load(std::memory_order_acquire)) return;
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        shared.input_lost.store(true, std::memory_order_release);
        return;
    }
    // `finish` has already taken the utterance, so the buffer is ignored without reporting a loss.
    if (!shared.utterance) return;
    const bool consumed = std::visit([&](const auto& samples) { return consume(shared, samples); }, buffer);
    if (!consumed) shared.input_lost.store(true, std::memory_order_release);
}

MicrophoneCapture::MicrophoneCapture(std::shared_ptr<CaptureShared> shared,
                                     std::unique_ptr<devices::AudioInputStream> stream)
    : shared_(std::move(shared)), stream_(std::move(stream)) {}

MicrophoneCapture::~MicrophoneCapture() { release(); }

// Closes and wipes the capture being replaced before taking over the other one. The moved-from
// capture has no shared state left, so its own release returns at once.
MicrophoneCapture& MicrophoneCapture::operator=(MicrophoneCapture&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

void MicrophoneCapture::release() {
    if (!shared_) return;
    close_stream();
    {
        std::lock_guard lock(shared_->mutex);
        // The utterance is null after `finish`; otherwise this wipes a recording nobody collected.
        if (shared_->utterance) discard_utterance(*shared_->utterance);
    }
    shared_.reset();
}

std::expected<MicrophoneCapture, NativeVoiceError> MicrophoneCapture::open(devices::AudioHost& host,
                                                                           std::string_view microphone_id) {
    constexpr auto lost = NativeVoiceError::microphone_lost;
    auto devices = host.input_devices();
    if (!devices) return std::unexpected(lost);
    const devices::AudioInputDevice* device = nullptr;
    for (std::size_t i = 0; i < devices->size() && i < kMaxMicrophones && device == nullptr; ++i) {
        const auto& candidate = (*devices)[i];
        if (!candidate.name.empty() && !candidate.label.empty() && microphone_id_of(candidate.name) == microphone_id) {
            device = &candidate;
        }
    }
    if (device == nullptr) return std::unexpected(lost);
    const auto configuration = host.default_input_configuration(device->name);
    if (!configuration) return std::unexpected(lost);
    // `consume` divides by the channel count and derives its step from the rate, so both are
    // checked before any buffer arrives.
    if (configuration->channels < kMinMicrophoneChannels || configuration->channels > kMaxMicrophoneChannels ||
        configuration->sample_rate < kMinMicrophoneRate || configuration->sample_rate > kMaxMicrophoneRate ||
        configuration->format == devices::AudioSampleFormat::unsupported) {
        return std::unexpected(lost);
    }
    auto shared = std::make_shared<CaptureShared>(configuration->channels, configuration->sample_rate);
    devices::AudioInputCallbacks callbacks;
    // Both callbacks own a reference to the shared state, which therefore lives as long as the
    // stream can call them.
    callbacks.data = [shared](const devices::AudioInputBuffer& buffer) { divuved_callback(*shared, buffer); };
    callbacks.error = [shared](std::string_view) { shared->input_lost.store(true, std::memory_order_release); };
    auto stream = host.open_input_stream(device->name, *configuration, std::move(callbacks));
    if (!stream) return std::unexpected(lost);
    return MicrophoneCapture(std::move(shared), std::move(*stream));
}

// Counts samples at the utterance rate as of the last flush, not device frames. It must not be
// called on a moved-from capture, whose shared state is null.
std::size_t MicrophoneCapture::recorded_samples() const {
    return shared_->recorded.load(std::memory_order_acquire);
}

void MicrophoneCapture::close_stream() {
    shared_->listening.store(false, std::memory_order_release);
    // Dropped before the lock is taken: a callback already past its listening
    // test then finishes its buffer instead of finding the lock held and
    // reporting the input as lost. When the drop returns, no callback runs.
    stream_.reset();
}

// Yields the recording once: a second call finds no utterance and answers `microphone_lost`. The
// caller owns the returned samples and has to wipe them.
std::expected<std::vector<float>, NativeVoiceError> MicrophoneCapture::finish() {
    close_stream();
    std::unique_ptr<Utterance> utterance;
    {
        std::lock_guard lock(shared_->mutex);
        utterance = std::move(shared_->utterance);
    }
    if (!utterance) return std::unexpected(NativeVoiceError::microphone_lost);
    // Tested before the closed state, because a refused append sets the lost flag as well. An
    // utterance that is merely empty gets the `input_lost` error below instead.
    if (input_lost()) {
        discard_utterance(*utterance);
        return std::unexpected(NativeVoiceError::microphone_lost);
    }
    if (utterance->closed() || utterance->length() == 0) {
        discard_utterance(*utterance);
        return std::unexpected(NativeVoiceError::input_lost);
    }
    std::vector<float> samples(utterance->samples().begin(), utterance->samples().end());
    // A short recording is padded with silence at its end up to the shortest length.
    if (samples.size() < kShortestUtteranceSamples) samples.resize(kShortestUtteranceSamples, 0.0F);
    discard_utterance(*utterance);
    return samples;
}

}  // namespace zv::voice
