#pragma once

// The host's input side over the real workers: the capture and its listen
// (`MicrophoneCapture` and the listen state), the two push-to-talk gestures
// with their press timing and the listen they start, and the input routes of
// a binding or a detection over the process's route registrar.

#include <memory>

#include "devices/audio_input.hpp"
#include "devices/input_routes.hpp"
#include "voice/host_ports.hpp"
#include "voice/listen.hpp"

namespace zv::voice {

struct InputPorts {
    std::shared_ptr<CapturePort> capture;
    std::shared_ptr<InputRoutesPort> input_routes;
    std::shared_ptr<PushToTalkPort> push_to_talk;
};

struct InputPortsOptions {
    // The microphones; none: the host the environment chooses
    // (`devices::default_audio_host()`).
    std::shared_ptr<devices::AudioHost> audio;
    // The process's input routes, shared with the programme's bindings.
    std::shared_ptr<devices::RouteRegistrar> routes;
    // The finished utterance goes to the speech-to-text worker through this.
    SubmitTranscription submit;
};

InputPorts make_input_ports(InputPortsOptions options);

}  // namespace zv::voice
