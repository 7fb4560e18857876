#pragma once

// What the voice host asks of the parts around it. The live host's native
// object is the table of operations the voice host calls by slot; the other
// ports are the narrow faces of the voice's own workers (model store,
// speech-to-text, speech, capture, input routes, push-to-talk timing,
// applying a configuration), each named after the operations the host calls.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "readout/voice_native_host.hpp"
#include "voice/push_to_talk.hpp"
#include "voice/speech_thread.hpp"
#include "voice/speech_to_text.hpp"
#include "voice/voice_message.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {

// The engineer voice question handed over by `submit_voice_question`.
struct VoiceQuestion {
    std::string question_id;
    std::uint64_t request_number = 0;
    std::uint64_t context_generation = 0;

    bool operator==(const VoiceQuestion&) const = default;
};

struct AnswerRunning {};
struct AnswerFailed {
    NativeVoiceError code = NativeVoiceError::unavailable;
};
struct AnswerReceived {
    std::uint64_t context_generation = 0;
    std::string text;
    SharedVoiceMessage message;  // may be empty
    std::uint8_t skip_reason = kNoSkipReason;
};
using VoiceAnswerPoll = std::variant<AnswerRunning, AnswerFailed, AnswerReceived>;

// A failure code, nothing, or the shared message.
using VoiceMessageAnswer = std::expected<SharedVoiceMessage, NativeVoiceError>;

// The live host's native object: one table of operations in slot order, the
// slots of `readout::VoiceNativeHost`. The voice host calls the overlays'
// form of a slot where it carries what the voice needs and the message form
// below where the voice needs the whole message:
//   slot 1  `current_binding_key`: the voice binding generation (0 = none)
//   slot 4  `current_voice_context`
//   slot 6  `submit_voice_question`, 7 `poll_voice_answer`, 8 `cancel_voice_question`
//           (the engineer conversations' slots)
//   slot 10 `live_status_code`: may the voice speak now, for a generation
//   slot 11 `delivery_status`: the same for one message (id and generation)
//   slot 12 `latest_voice_message`, slot 14 `lookup_voice_message`
//   slot 15 `append_pair_log`: a message never spoken (id, superseded)
//   slot 16 `append_text_log`: a call-out spoken (id)
//   slot 17 `confirm_voice_message`
class LiveVoiceHost : public readout::VoiceNativeHost {
public:
    virtual std::optional<VoiceContext> current_voice_context(std::uint64_t generation) = 0;  // 4
    virtual std::expected<VoiceQuestion, NativeVoiceError> submit_voice_question(             // 6
        std::uint64_t generation, std::uint64_t request_number, std::string_view text,
        core::MonotonicTime deadline) = 0;
    virtual VoiceAnswerPoll poll_voice_answer(const VoiceQuestion& question, std::uint64_t generation) = 0;  // 7
    virtual void cancel_voice_question(std::uint64_t generation, const VoiceQuestion& question) = 0;        // 8
    virtual VoiceMessageAnswer latest_voice_message(std::uint64_t generation) = 0;                         // 12
    virtual VoiceMessageAnswer lookup_voice_message(std::uint64_t generation, std::string_view id) = 0;    // 14
    virtual bool confirm_voice_message(const VoiceMessage& message) = 0;                                   // 17
};

// The binding generation the live host reports, 0 read as none.
std::optional<std::uint64_t> voice_binding_generation(LiveVoiceHost& live);

class ModelStorePort {
public:
    virtual ~ModelStorePort() = default;
    virtual bool is_model_installed(const std::filesystem::path& folder) = 0;
};

struct ModelLoadedReply {
    std::uint64_t request_number = 0;
    std::uint8_t status = kNoVoiceError;  // 18 loaded, else the failure code
};
struct TranscriptionReply {
    std::uint64_t context_generation = 0;
    std::shared_ptr<std::atomic<bool>> cancel_token;
    std::uint64_t listen_generation = 0;
    std::expected<std::string, NativeVoiceError> text;
};
using WorkerReply = std::variant<ModelLoadedReply, TranscriptionReply>;

// The speech-to-text worker "divuved-local-stt" and its two channels.
class SpeechToTextPort {
public:
    virtual ~SpeechToTextPort() = default;
    // Starts the worker, which ends at `stop`; false when its thread cannot be started.
    virtual bool start_worker(const std::filesystem::path& folder, std::stop_token stop) = 0;
    // The offers never wait: false when the request channel is full or closed.
    virtual bool offer_load_model(SttLoadModel request) = 0;
    virtual bool offer_transcription(SttTranscribe request) = 0;
    virtual bool offer_unload() = 0;
    virtual std::optional<WorkerReply> try_receive_reply() = 0;
};

// The voice id, rate and volume that speech uses.
struct SpeechSettings {
    std::string voice_id;
    std::int32_t rate = 0;
    std::uint32_t volume = 100;

    bool operator==(const SpeechSettings&) const = default;
};

// A link to the running native speech thread: while one lives the thread
// runs; dropping the last one ends it.
class SpeechLink {
public:
    virtual ~SpeechLink() = default;
    // The voices the thread listed at its start.
    virtual std::vector<SpeechVoice> voices() = 0;
};

// The native speech thread "divuved-sapi-voice", through the link the
// runtime holds; without a held link it is not running and speaks nothing.
class SpeechThreadPort {
public:
    virtual ~SpeechThreadPort() = default;
    // Takes the held link out (none is held afterwards); empty when none was held.
    virtual std::shared_ptr<SpeechLink> take_link() = 0;
    // Starts the thread; empty when it cannot be had.
    virtual std::shared_ptr<SpeechLink> start_thread() = 0;
    // Holds `link`, replacing any older one.
    virtual void hold_link(std::shared_ptr<SpeechLink> link) = 0;
    virtual bool is_running() = 0;
    // Queues one utterance; false when it could not be queued. `still_valid`
    // is asked before and during the utterance.
    virtual bool speak_text(const SpeechSettings& settings, std::string text, std::function<bool(std::uint8_t)> still_valid,
                            std::shared_ptr<std::atomic<bool>> cancel, core::MonotonicTime deadline) = 0;
    // None when the thread is not running or its status cannot be read.
    virtual std::optional<SpeechStatus> read_speech_status() = 0;
    virtual void stop_current_utterance() = 0;
};

struct VoiceHostRuntime;

// The microphone capture and its pending listen.
class CapturePort {
public:
    virtual ~CapturePort() = default;
    virtual bool is_open() = 0;
    // The open capture's stream reported a failure.
    virtual bool stream_failed() = 0;
    virtual void close_capture() = 0;
    // The generation of the pending listen record, none without one.
    virtual std::optional<std::uint64_t> listen_generation() = 0;
    // How the current listen stands against the phase the caller expects,
    // in the runtime's context and at its now.
    virtual PendingListenState pending_listen_state(const VoiceHostRuntime& runtime, NativeVoicePhase expected) = 0;
    // Submits the transcript as the voice question of this listen: the
    // question becomes the runtime's pending one; a refusal leaves its code
    // in the listen status and ends the listen.
    virtual void run_transcript_capture(VoiceHostRuntime& runtime, std::string text, std::uint64_t listen_generation,
                                        std::uint64_t context_generation) = 0;
    virtual void drain_pending_listen() = 0;
    // Forgets the press markers of both push-to-talk sources.
    virtual void clear_press_markers() = 0;
};

// A registered push-to-talk route; `lost` is raised by the route itself.
struct PttRoute {
    std::uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
};

// Events are the input routes' own (`devices::RouteEvent`); a step reads at
// most one channel's worth.
inline constexpr std::size_t kRouteEventsPerStep = devices::kRouteChannelCapacity;

class InputRoutesPort {
public:
    virtual ~InputRoutesPort() = default;
    // At most `most` events waiting for the registration, oldest first.
    virtual std::vector<devices::RouteEvent> take_route_events(const PttRoute& route, std::size_t most) = 0;
    // The input devices that can serve as a push-to-talk control.
    virtual std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> list_input_devices() = 0;
    virtual std::expected<PttRoute, NativeVoiceError> register_input_routes(const Binding& binding,
                                                                            std::uint64_t owner_generation) = 0;
    // A route that reports the first control pressed, until its deadline.
    virtual std::expected<std::pair<PttRoute, core::MonotonicTime>, NativeVoiceError> open_detection_route(
        std::uint64_t owner_generation) = 0;
    // True when the route was released cleanly.
    virtual bool release_input_routes(const PttRoute& route) = 0;
};

struct VoiceHostRuntime;

// Applying a configuration: the model load, the speech thread and the saved
// file. True when applied; a failure leaves its code in the runtime's listen
// status.
class ConfigurationPort {
public:
    virtual ~ConfigurationPort() = default;
    virtual bool save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration) = 0;
};

// Which gesture a press came from.
enum class PressSource : std::uint8_t { binding = 0, on_screen = 1 };

inline constexpr std::string_view kOnScreenDevice = "manual";
inline constexpr std::string_view kOnScreenControl = "button";

// The two push-to-talk gestures (the configured binding's and the on-screen
// button's), their press timing, and what the capture makes of a press.
class PushToTalkPort {
public:
    virtual ~PushToTalkPort() = default;
    // The on-screen gesture afresh: hold mode, no press, next press id 1.
    virtual void rebuild_on_screen_gesture(std::uint64_t owner_generation) = 0;
    virtual void build_binding_gesture(const Binding& binding, std::uint64_t owner_generation) = 0;
    virtual void clear_binding_gesture() = 0;
    virtual bool has_binding_gesture() = 0;
    virtual bool binding_gesture_listens_to(std::string_view device_stable_id) = 0;
    virtual PressOutcome press_event(PressSource source, std::uint64_t owner, std::string_view device_stable_id,
                                     std::string_view control_id, bool down, core::MonotonicTime now) = 0;
    virtual PressOutcome check_press_deadline(PressSource source, core::MonotonicTime now) = 0;
    // Takes the binding gesture's pending press, if any, and marks the button
    // released and blocked (always, or only when it was down or pressed).
    virtual std::optional<PressOutcome> drop_binding_press(bool always_block) = 0;
    virtual void handle_push_to_talk(VoiceHostRuntime& runtime, PressSource source, const PressOutcome& outcome) = 0;
};

// Everything the host calls besides the live host.
struct VoiceHostPorts {
    std::shared_ptr<ModelStorePort> model_store;
    std::shared_ptr<SpeechToTextPort> speech_to_text;
    std::shared_ptr<SpeechThreadPort> speech;
    std::shared_ptr<CapturePort> capture;
    std::shared_ptr<InputRoutesPort> input_routes;
    std::shared_ptr<ConfigurationPort> configuration;
    std::shared_ptr<PushToTalkPort> push_to_talk;
};

}  // namespace zv::voice
