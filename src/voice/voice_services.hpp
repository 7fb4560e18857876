#pragma once

// What the voice's IPC commands are bound to: the voice command state, placed
// by the live host's start once the voice host has opened or failed to.

#include "core/clock.hpp"
#include "devices/audio_input.hpp"
#include "devices/speech_engine.hpp"
#include "ipc/slot.hpp"
#include "voice/host_slots.hpp"
#include "voice/model_store.hpp"
#include "voice/speech_thread.hpp"
#include "voice/voice_records.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zv::devices {
class RouteRegistrar;
}  // namespace zv::devices

namespace zv::voice {

class VoiceHost;

// The speech voices listed by the last speech thread the device listing had
// to start, and when; repeated listings within 30 s reuse them instead of
// paying for another start.
struct SpeechVoiceCache {
    core::MonotonicTime filled_at{};
    std::optional<std::vector<SpeechVoice>> voices;
};

// Where the device listing finds the microphones, the speech voices and the
// push-to-talk inputs. Each listing opens its own audio host.
struct VoiceDeviceSources {
    std::function<std::unique_ptr<devices::AudioHost>()> audio_host = devices::default_audio_host;
    devices::SpeechEngineFactory speech_engine = devices::open_speech_engine;
    // The process's raw input listener; none: no push-to-talk inputs to list.
    std::shared_ptr<devices::RouteRegistrar> input_routes;
};

// The voice host handle, or the code with which opening it failed; the model
// job slot the model commands share; what the device listing reads.
struct VoiceCommandState {
    std::shared_ptr<VoiceHost> host;
    NativeVoiceError open_failure = NativeVoiceError::unavailable;

    std::shared_ptr<ModelJobSlot> model_jobs = std::make_shared<ModelJobSlot>();
    // The driver's pick of a model file to import; none where the shell has
    // no open-file dialog, and then the import is unavailable.
    std::shared_ptr<ModelFilePicker> model_file_picker;
    // Set while the picker is up, so that one dialog shows at a time.
    std::shared_ptr<std::atomic<bool>> model_dialog_open = std::make_shared<std::atomic<bool>>(false);

    VoiceDeviceSources devices;
    // Times the speech voice cache and the model download's deadline.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    std::shared_ptr<Guarded<SpeechVoiceCache>> speech_voices = std::make_shared<Guarded<SpeechVoiceCache>>();
};

struct VoiceServices {
    ipc::Slot<VoiceCommandState> host;
};

}  // namespace zv::voice
