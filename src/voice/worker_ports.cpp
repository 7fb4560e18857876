/*
 * Builds the speech side first, since the input side's submit callback needs its speech-to-text
 * worker, then moves both sides' ports into one VoiceHostPorts.
 */
#include "voice/worker_ports.hpp"

#include <utility>

#include "voice/input_ports.hpp"

namespace zv::voice {

std::shared_ptr<VoiceHostPorts> make_worker_ports(WorkerPortsOptions options) {
    SpeechPorts speech = make_speech_ports(std::move(options.speech));
    // The callback takes its own copy of the worker pointer, so this must run before
    // speech.speech_to_text is moved into the ports below.
    InputPorts input = make_input_ports({
        .audio = std::move(options.audio),
        .routes = std::move(options.routes),
        .submit = [worker = speech.speech_to_text](SttTranscribe job) {
            return worker->offer_transcription(std::move(job));
        },
    });
    auto ports = std::make_shared<VoiceHostPorts>();
    ports->model_store = std::move(speech.model_store);
    ports->speech_to_text = std::move(speech.speech_to_text);
    ports->speech = std::move(speech.speech);
    ports->configuration = std::move(speech.configuration);
    ports->capture = std::move(input.capture);
    ports->input_routes = std::move(input.input_routes);
    ports->push_to_talk = std::move(input.push_to_talk);
    return ports;
}

}  // namespace zv::voice
