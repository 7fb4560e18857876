#pragma once

// Every port of the voice host over the voice's real workers: the speech side
// (model store, speech-to-text, speech, applying a configuration) and the
// input side (capture, input routes, push-to-talk), the capture's finished
// utterance handed to the speech-to-text worker of the same set.

#include <memory>

#include "devices/audio_input.hpp"
#include "devices/input_routes.hpp"
#include "voice/host_ports.hpp"
#include "voice/speech_ports.hpp"

namespace zv::voice {

struct WorkerPortsOptions {
    SpeechPortsOptions speech;
    // None: the audio host the environment chooses.
    std::shared_ptr<devices::AudioHost> audio;
    // The process's input routes, shared with the programme's bindings.
    std::shared_ptr<devices::RouteRegistrar> routes;
};

std::shared_ptr<VoiceHostPorts> make_worker_ports(WorkerPortsOptions options);

}  // namespace zv::voice
