#pragma once

// The listen of push-to-talk on the voice host's thread: what a press, a
// release and a cancel of either push-to-talk source do to the listen, and
// the capture requests they leave behind (open the microphone, finish and
// submit the utterance, hand a transcript to the engineer, cancel, silence).
// The capture itself (the stream, its callback, the utterance) is
// `MicrophoneCapture`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devices/audio_input.hpp"
#include "voice/host_ports.hpp"
#include "voice/microphone.hpp"
#include "voice/push_to_talk.hpp"
#include "voice/speech_to_text.hpp"

namespace zv::voice {

// Hands one utterance to the speech-to-text worker; false when the worker
// refused the job.
using SubmitTranscription = std::function<bool(SttTranscribe)>;

// The listen part of the host's state. The listen's start instant is the
// runtime's `listen_start`, which the listen clean-up forgets.
struct ListenState {
    std::uint64_t press_id = 0;
    // The source of the press that started the listen; none once it ended.
    std::optional<PressSource> press_source;
    // Saturating; one more for every accepted press.
    std::uint64_t listen_generation = 0;
    PendingListen pending;
    std::optional<MicrophoneCapture> capture;
};

struct OpenMicrophone {
    std::uint64_t listen_generation = 0;
};
struct ListenReleased {};
// Closes the stream and submits the utterance.
struct FinishListen {
    std::uint64_t listen_generation = 0;
};
// Hands the recognised text to the engineer as a voice question.
struct SubmitTranscript {
    std::string text;
    std::uint64_t listen_generation = 0;
    std::uint64_t context_generation = 0;
};
struct CancelListen {
    std::uint64_t listen_generation = 0;
};
// Marks the host interrupted and stops the current speech.
struct SilenceSpeech {};

using DivuvedRequest =
    std::variant<OpenMicrophone, ListenReleased, FinishListen, SubmitTranscript, CancelListen, SilenceSpeech>;

// What the listen records from and submits to.
struct ListenWorkers {
    devices::AudioHost* audio = nullptr;
    SubmitTranscription submit;
};

// Runs the requests in order. Every one runs on the host thread.
void run_divuved_requests(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                          std::vector<DivuvedRequest> requests);

// One press outcome of a push-to-talk source: a started press begins a
// listen, a completed one has the utterance transcribed (within 120 s of the
// press), one that ended without speech cancels the listen.
void handle_push_to_talk(VoiceHostRuntime& runtime, ListenState& listen, const ListenWorkers& workers,
                         PressSource source, const PressOutcome& outcome);

}  // namespace zv::voice
