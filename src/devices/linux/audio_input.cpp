// The PortAudio audio host, on PortAudio's default host API (ALSA here).
//
// PortAudio enumerates the devices once per initialisation and counts its
// initialisations, so every operation holds one of its own, and so does every
// open stream: with no stream open, each listing sees the devices present now.

#include "devices/audio_input.hpp"

#include <alsa/error.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/try.hpp"

namespace zv::devices {
namespace {

// PortAudio's initialisation and termination are not thread-safe.
std::mutex& portaudio_mutex() {
    // The mutex is made on first use, which the language guards against races. Every
    // PortAudioSession shares this one, so the initialisation count changes in one thread at a
    // time.
    static std::mutex mutex;
    return mutex;
}

// ALSA prints its own diagnostics to standard error: on a machine without a
// sound card every listing of the devices writes about a hundred and fifty
// lines of them. They go to the log instead, at debug level.
void alsa_message(const char* file, int line, const char* function, int error, const char* format, ...) {
    // A longer message is cut to 511 characters; vsnprintf always ends the text with a zero.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    core::log::event(core::log::logger<"audio::alsa">(), core::log::Level::debug, "audio system message",
                     {{"message", text},
                      {"file", file != nullptr ? file : ""},
                      {"line", line},
                      {"function", function != nullptr ? function : ""},
                      {"error", error}});
}

// Holds one PortAudio initialisation for as long as it lives. Device indexes and PaDeviceInfo
// pointers are good only while some session is alive, so a method keeps its session until it has
// copied what it needs.
class PortAudioSession {
public:
    PortAudioSession() {
        std::lock_guard lock(portaudio_mutex());
        static std::once_flag routed;
        // The handler must be in place before the first Pa_Initialize, because that call already
        // probes the ALSA devices and sets off the messages. Once per process is enough.
        std::call_once(routed, [] { snd_lib_error_set_handler(&alsa_message); });
        error_ = Pa_Initialize();
    }
    ~PortAudioSession() {
        // Only a successful Pa_Initialize may be matched by Pa_Terminate; an extra one would end
        // the initialisation another session still relies on.
        if (error_ != paNoError) return;
        std::lock_guard lock(portaudio_mutex());
        Pa_Terminate();
    }
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;

    // To be asked before any other PortAudio call, since a constructor cannot return the failure
    // itself.
    std::expected<void, std::string> ready() const {
        if (error_ == paNoError) return {};
        return std::unexpected(std::string("the audio system cannot start: ") + Pa_GetErrorText(error_));
    }

private:
    PaError error_ = paNoError;
};

// The devices of the default host API that have an input channel.
bool records(const PaDeviceInfo* info) {
    return info != nullptr && info->name != nullptr && info->maxInputChannels > 0 &&
           info->hostApi == Pa_GetDefaultHostApi();
}

// The first device of that name wins when several share it. A negative count, which is PortAudio's
// error code, skips the loop and reads as not found.
std::optional<PaDeviceIndex> find_device(std::string_view name) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (records(info) && name == info->name) return i;
    }
    return std::nullopt;
}

std::string missing(std::string_view name) { return "the input device '" + std::string(name) + "' is not present"; }

// One recording stream. PortAudio is given the object's address as callback data, so the object
// must stay where it is from open() until the stream is closed; the host therefore keeps it behind
// a unique_ptr.
class PortAudioInputStream final : public AudioInputStream {
public:
    explicit PortAudioInputStream(AudioInputCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

    ~PortAudioInputStream() override {
        if (stream_ == nullptr) return;
        // Set before the close, because closing makes PortAudio call on_finished, which would
        // otherwise report an intended end as a lost device. The session member is destroyed after
        // this body, so PortAudio is still initialised during the close.
        closing_.store(true, std::memory_order_release);
        Pa_CloseStream(stream_);
    }

    // The index must come from find_device under this object's session; that is what makes the
    // info pointer valid here without a test.
    std::expected<void, std::string> open(PaDeviceIndex device, const AudioInputConfiguration& configuration) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = int(configuration.channels);
        input.sampleFormat = paFloat32;
        input.suggestedLatency = info->defaultLowInputLatency;
        PaError error = Pa_OpenStream(&stream_, &input, nullptr, double(configuration.sample_rate),
                                      paFramesPerBufferUnspecified, paNoFlag, &PortAudioInputStream::on_data, this);
        if (error != paNoError) {
            // A null stream_ tells the destructor that there is nothing to close.
            stream_ = nullptr;
            return std::unexpected(std::string("the input stream cannot be built: ") + Pa_GetErrorText(error));
        }
        // Must be known before the start, as on_data may run on PortAudio's thread at once and
        // multiplies by it.
        channels_ = configuration.channels;
        // PortAudio accepts this callback only while the stream is stopped, so it goes between
        // opening and starting.
        Pa_SetStreamFinishedCallback(stream_, &PortAudioInputStream::on_finished);
        error = Pa_StartStream(stream_);
        if (error != paNoError) {
            // stream_ stays set here: the stream is open though not running, and the destructor
            // closes it.
            return std::unexpected(std::string("the input stream cannot start: ") + Pa_GetErrorText(error));
        }
        return {};
    }

private:
    // Runs on PortAudio's own thread. The samples are interleaved, so 480 frames of two channels
    // make a span of 960 floats, which points into PortAudio's buffer and is good only during the
    // call.
    static int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* self_pointer) {
        auto* self = static_cast<PortAudioInputStream*>(self_pointer);
        if (input == nullptr) {
            self->report("the input device delivered no buffer");
            // Aborting ends the stream, so on_finished follows; report() lets only the first of
            // the two messages through.
            return paAbort;
        }
        self->callbacks_.data(
            AudioInputBuffer{std::span<const float>(static_cast<const float*>(input), frames * self->channels_)});
        return paContinue;
    }

    // A stream that stops without our asking lost its device.
    static void on_finished(void* self_pointer) {
        auto* self = static_cast<PortAudioInputStream*>(self_pointer);
        if (!self->closing_.load(std::memory_order_acquire)) self->report("the input stream stopped");
    }

    void report(std::string_view why) {
        // The exchange comes first, so of several failures, from whichever thread, a single one
        // reaches the error callback. That callback may be left empty.
        if (!reported_.exchange(true) && callbacks_.error) callbacks_.error(why);
    }

    // Keeps PortAudio initialised after open_input_stream has returned, for the whole life of the
    // stream.
    PortAudioSession session_;
    AudioInputCallbacks callbacks_;
    PaStream* stream_ = nullptr;
    std::uint32_t channels_ = 1;
    // Atomic because the destroying thread writes it while PortAudio's thread may read it.
    std::atomic<bool> closing_{false};
    std::atomic<bool> reported_{false};

    friend class PortAudioHost;
};

class PortAudioHost final : public AudioHost {
public:
    std::expected<std::vector<AudioInputDevice>, std::string> input_devices() override {
        PortAudioSession session;
        ZV_TRY(session.ready());
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) {
            return std::unexpected(std::string("the input devices cannot be listed: ") + Pa_GetErrorText(count));
        }
        std::vector<AudioInputDevice> devices;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            // PortAudio's name is the friendly name ALSA gives the device.
            if (records(info)) devices.push_back({info->name, info->name});
        }
        return devices;
    }

    std::optional<std::string> default_input_device() override {
        PortAudioSession session;
        if (!session.ready()) return std::nullopt;
        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // The default device passes the same test as the listing, so the name returned here is one
        // that find_device can find again.
        if (!records(info)) return std::nullopt;
        return std::string(info->name);
    }

    // PortAudio converts to 32-bit floats for any device; a microphone is
    // recorded with at most two of its channels (ALSA's virtual devices
    // announce dozens).
    std::expected<AudioInputConfiguration, std::string> default_input_configuration(
        std::string_view device_name) override {
        PortAudioSession session;
        ZV_TRY(session.ready());
        const auto device = find_device(device_name);
        if (!device) return std::unexpected(missing(device_name));
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*device);
        const double rate = std::round(info->defaultSampleRate);
        AudioInputConfiguration configuration;
        // At least 1, because find_device accepts only devices with an input channel: 1 stays 1,
        // and 32 becomes 2.
        configuration.channels = std::uint32_t(std::min(info->maxInputChannels, 2));
        // Converting a double outside the range of 32 bits is undefined, hence the bounds. A rate
        // of 44100.0 gives 44100; zero, negative, huge or NaN rates give 0.
        configuration.sample_rate = rate > 0 && rate < 4.0e9 ? std::uint32_t(rate) : 0;
        configuration.format = AudioSampleFormat::f32;
        return configuration;
    }

    std::expected<std::unique_ptr<AudioInputStream>, std::string> open_input_stream(
        std::string_view device_name, const AudioInputConfiguration& configuration,
        AudioInputCallbacks callbacks) override {
        if (configuration.format != AudioSampleFormat::f32) {
            return std::unexpected(std::string("PortAudio streams are opened as 32-bit floats"));
        }
        auto stream = std::make_unique<PortAudioInputStream>(std::move(callbacks));
        ZV_TRY(stream->session_.ready());
        const auto device = find_device(device_name);
        if (!device) return std::unexpected(missing(device_name));
        // On failure the unique_ptr destroys the stream object, which closes whatever open() had
        // got as far as opening.
        ZV_TRY(stream->open(*device, configuration));
        return stream;
    }
};

}  // namespace

std::unique_ptr<AudioHost> default_audio_host() {
    // A variable that is set and not empty replaces the sound hardware with the audio file host;
    // an empty one counts as not set.
    if (const char* folder = std::getenv(kAudioInputFolderVariable); folder != nullptr && *folder != '\0') {
        return audio_file_host(folder);
    }
    return std::make_unique<PortAudioHost>();
}

}  // namespace zv::devices
