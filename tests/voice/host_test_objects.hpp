/*
 * Supplies the objects the voice host tests run on. RuntimeFixture ties them together: it owns a
 * fake clock, the live host, the ports and a runtime that is wired to them, and step_once() runs
 * one host step on the calling thread. A test sets public fields to decide what the host will read
 * next, steps, and then reads the fields in which the ports recorded their calls. The ports are
 * shared between test and runtime, so both look at the same objects. The microphones and
 * transcription jobs further down serve tests of a real listen and are not part of the fixture.
 */
#pragma once

// Test objects for the voice host: a live host whose engineer side the test
// drives by hand, and recording stand-ins for the host's workers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "voice/host_operations.hpp"
#include "voice/host_ports.hpp"
#include "voice/host_step.hpp"
#include "voice/listen.hpp"
#include "voice/voice_host.hpp"

namespace zv::voice::testing {

// Answers the host's questions from its fields and records what the host reports. The queued
// answers and the scripted generations are used up as they are read, while the other fields keep
// their value until the test changes them.
class TestLiveHost final : public LiveVoiceHost {
public:
    mutable std::mutex lock;
    // The same 7 is the default generation of test_message, so messages fit this host without more
    // setup. An empty value stands for no current context.
    std::optional<std::uint64_t> generation = 7;
    // The verdict for the live state, and for messages without one of their own. The host tests
    // treat 12 as free to speak and 0 as braking.
    std::uint8_t moment = 12;
    std::map<std::string, std::uint8_t> message_verdicts;  // by message id; else `moment`
    // Answers both confirm_voice_message and is_current_for_speech, so clearing it makes both
    // checks fail.
    bool confirm = true;
    VoiceMessageAnswer latest = SharedVoiceMessage{};
    // Messages for lookups by id, as a replay does. They are separate from `latest`, so a test can
    // let the two disagree.
    std::map<std::string, VoiceMessageAnswer> by_id;
    std::optional<VoiceContext> context;
    // Handed out in order, one per poll. A test queues the answer before the step that should see
    // it.
    std::deque<VoiceAnswerPoll> answers;
    std::vector<std::string> spoken;
    // Holds the text of append_pair_log and whether its value was nonzero.
    std::vector<std::pair<std::string, bool>> unspoken;
    std::vector<std::string> cancelled_questions;
    // Answers `current_binding_key` with these first, one per call.
    std::deque<std::optional<std::uint64_t>> generation_script;

    void set_generation(std::optional<std::uint64_t> value) {
        const std::scoped_lock guard(lock);
        generation = value;
    }

    std::optional<std::uint64_t> current_source_stamp() override { return std::nullopt; }
    std::optional<std::uint64_t> current_binding_key() override {
        const std::scoped_lock guard(lock);
        // The script lets two reads within one step see different generations. An empty entry is
        // an answer in itself, "no context", and does not fall through to `generation`. Once the
        // script is used up, that field answers again.
        if (!generation_script.empty()) {
            auto next = generation_script.front();
            generation_script.pop_front();
            return next;
        }
        return generation;
    }
    std::optional<readout::TimingReadWindow> timing_read_window(std::uint64_t, std::uint64_t) override {
        return std::nullopt;
    }
    std::optional<readout::ViewFrameKey> timing_identity_record(std::uint64_t) override { return std::nullopt; }
    std::uint8_t threshold_status(std::uint64_t, const std::string&) override { return 12; }
    bool is_at_rest(std::uint64_t) override { return false; }
    std::uint8_t live_status_code(std::uint64_t) override {
        const std::scoped_lock guard(lock);
        return moment;
    }
    std::uint8_t delivery_status(const readout::PendingCallout& pending) override {
        const std::scoped_lock guard(lock);
        const auto it = message_verdicts.find(pending.id);
        // A verdict set for the message id wins over the general one. With moment 12 and "m" set
        // to 0, message "m" is braking and the others may speak.
        return it == message_verdicts.end() ? moment : it->second;
    }
    readout::CalloutAnswer in_flight_callout(std::uint64_t) override { return nullptr; }
    readout::CalloutAnswer callout_if_current(std::uint64_t, std::string_view) override { return nullptr; }
    void append_pair_log(std::string_view text, std::uint32_t value) override {
        const std::scoped_lock guard(lock);
        unspoken.emplace_back(std::string(text), value != 0);
    }
    void append_text_log(std::string_view text) override {
        const std::scoped_lock guard(lock);
        spoken.emplace_back(text);
    }
    bool is_current_for_speech(const readout::PendingCallout&,
                               const std::array<std::optional<std::string>, 2>&) override {
        return confirm;
    }

    std::optional<VoiceContext> current_voice_context(std::uint64_t) override {
        const std::scoped_lock guard(lock);
        return context;
    }
    std::expected<VoiceQuestion, NativeVoiceError> submit_voice_question(std::uint64_t generation_seen,
                                                                         std::uint64_t request_number,
                                                                         std::string_view text,
                                                                         core::MonotonicTime deadline) override {
        const std::scoped_lock guard(lock);
        // Recorded before the refusal is looked at, so a test can also count and inspect the
        // questions that were turned down.
        questions.push_back({generation_seen, request_number, std::string(text), deadline});
        if (question_refusal) return std::unexpected(*question_refusal);
        return VoiceQuestion{"q", request_number, generation_seen};
    }
    struct SubmittedQuestion {
        std::uint64_t generation = 0;
        std::uint64_t request_number = 0;
        std::string text;
        core::MonotonicTime deadline{};
    };
    std::vector<SubmittedQuestion> questions;
    std::optional<NativeVoiceError> question_refusal;
    VoiceAnswerPoll poll_voice_answer(const VoiceQuestion&, std::uint64_t) override {
        const std::scoped_lock guard(lock);
        // Without a queued answer the question is still running, so a pending question stays open
        // until the test supplies one.
        if (answers.empty()) return AnswerRunning{};
        VoiceAnswerPoll next = answers.front();
        answers.pop_front();
        return next;
    }
    void cancel_voice_question(std::uint64_t, const VoiceQuestion& question) override {
        const std::scoped_lock guard(lock);
        cancelled_questions.push_back(question.question_id);
    }
    VoiceMessageAnswer latest_voice_message(std::uint64_t) override {
        const std::scoped_lock guard(lock);
        return latest;
    }
    VoiceMessageAnswer lookup_voice_message(std::uint64_t, std::string_view id) override {
        const std::scoped_lock guard(lock);
        const auto it = by_id.find(std::string(id));
        // An unknown id gives an answer with an empty message, not an error.
        return it == by_id.end() ? VoiceMessageAnswer{SharedVoiceMessage{}} : it->second;
    }
    bool confirm_voice_message(const VoiceMessage&) override {
        const std::scoped_lock guard(lock);
        return confirm;
    }
};

class TestModelStore final : public ModelStorePort {
public:
    std::atomic<bool> installed{true};
    bool is_model_installed(const std::filesystem::path&) override { return installed.load(); }
};

// Keeps what the host hands to the worker and gives back the replies a test has queued. No thread
// runs behind it, so a load or transcription stays unanswered until the test pushes a reply.
class TestWorker final : public SpeechToTextPort {
public:
    bool can_start = true;
    std::atomic<int> starts{0};
    std::mutex lock;
    std::deque<WorkerReply> replies;
    int unloads = 0;

    bool start_worker(const std::filesystem::path&, std::stop_token) override {
        // Counted before the result is decided, so attempts that fail are included.
        ++starts;
        return can_start;
    }
    bool offer_unload() override {
        ++unloads;
        return true;
    }
    // Load and transcription offers: recorded, or refused as by a full channel.
    bool accepts_offers = true;
    std::vector<SttLoadModel> loads;
    std::vector<SttTranscribe> transcriptions;
    bool offer_load_model(SttLoadModel request) override {
        // A refused offer leaves no trace in `loads`, so the vector holds just the requests that
        // were taken.
        if (!accepts_offers) return false;
        loads.push_back(std::move(request));
        return true;
    }
    bool offer_transcription(SttTranscribe request) override {
        if (!accepts_offers) return false;
        transcriptions.push_back(std::move(request));
        return true;
    }
    std::optional<WorkerReply> try_receive_reply() override {
        const std::scoped_lock guard(lock);
        // Replies come out in the order queued, one per call, and an empty queue returns at once
        // without waiting.
        if (replies.empty()) return std::nullopt;
        WorkerReply reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    }
};

class TestSpeech final : public SpeechThreadPort {
public:
    bool running = true;
    bool accepts = true;
    // Starts as speaking, so an accepted text goes on until the test sets finished or failed. An
    // utterance does not end by itself.
    std::optional<SpeechStatus> status = SpeechStatus::speaking;
    std::vector<std::pair<SpeechSettings, std::string>> spoken;
    int stops = 0;

    bool is_running() override { return running; }
    // The check callback, the stop flag and the deadline are unnamed and go unused here. A text is
    // taken or refused by `accepts` alone, and a test that needs the callback to run cannot rely
    // on this object.
    bool speak_text(const SpeechSettings& settings, std::string text, std::function<bool(std::uint8_t)>,
                    std::shared_ptr<std::atomic<bool>>, core::MonotonicTime) override {
        if (!accepts) return false;
        spoken.emplace_back(settings, std::move(text));
        return true;
    }
    std::optional<SpeechStatus> read_speech_status() override { return status; }
    void stop_current_utterance() override { ++stops; }

    // The link is `running`: taking it out stops the thread, holding one starts it.
    struct Link final : SpeechLink {
        std::vector<SpeechVoice> listed;
        std::vector<SpeechVoice> voices() override { return listed; }
    };
    bool can_start = true;
    int starts = 0;
    std::vector<SpeechVoice> voices = {{"voice:" + std::string(64, 'c'), "Test voice"}};
    std::shared_ptr<SpeechLink> take_link() override {
        // The link can be taken once. The first call clears `running`, so a second one returns
        // null until a link is held again.
        if (!running) return nullptr;
        running = false;
        auto link = std::make_shared<Link>();
        link->listed = voices;
        return link;
    }
    // Returns a link but leaves `running` as it is. The thread counts as running only after
    // hold_link receives that link, so a caller that drops it leaves speech stopped.
    std::shared_ptr<SpeechLink> start_thread() override {
        ++starts;
        if (!can_start) return nullptr;
        auto link = std::make_shared<Link>();
        link->listed = voices;
        return link;
    }
    void hold_link(std::shared_ptr<SpeechLink> link) override { running = link != nullptr; }
};

class TestCapture final : public CapturePort {
public:
    bool open = false;
    bool failed = false;
    // The number of the listen under way. A transcription reply has to carry the same number to be
    // used.
    std::optional<std::uint64_t> listen;
    PendingListenState listen_state = PendingListenState::in_phase;
    int drains = 0;

    bool is_open() override { return open; }
    bool stream_failed() override { return failed; }
    // Closing ends the stream but keeps `listen`, which is cleared by drain_pending_listen.
    void close_capture() override { open = false; }
    std::optional<std::uint64_t> listen_generation() override { return listen; }
    PendingListenState pending_listen_state(const VoiceHostRuntime&, NativeVoicePhase) override { return listen_state; }
    // Records the transcript and leaves a pending question behind, as an accepted submission
    // would. The live host is not asked, so its `questions` stay empty, and the id is "question-1"
    // on every call.
    void run_transcript_capture(VoiceHostRuntime& runtime, std::string text, std::uint64_t,
                                std::uint64_t generation) override {
        transcripts.push_back(std::move(text));
        runtime.pending_question = VoiceQuestion{"question-1", 1, generation};
    }
    void drain_pending_listen() override {
        ++drains;
        listen.reset();
    }
    void clear_press_markers() override {}

    std::vector<std::string> transcripts;
};

// Registers routes without any device. Button and detection routes share one list of owners and
// one run of ids, and the events a test queues are given out whichever route asks.
class TestRoutes final : public InputRoutesPort {
public:
    bool registers = true;
    bool releases = true;
    std::vector<std::uint64_t> registered_for;
    int released = 0;
    // Ids rise from 1 and are not reused after a release, so two routes made by the same object
    // can be told apart.
    std::uint64_t next_id = 1;

    std::expected<PttRoute, NativeVoiceError> register_input_routes(const Binding&, std::uint64_t owner) override {
        // A refused registration records no owner and uses up no id.
        if (!registers) return std::unexpected(NativeVoiceError::input_lost);
        registered_for.push_back(owner);
        PttRoute route;
        route.id = next_id++;
        return route;
    }
    std::expected<std::pair<PttRoute, core::MonotonicTime>, NativeVoiceError> open_detection_route(
        std::uint64_t owner) override {
        if (!registers) return std::unexpected(NativeVoiceError::input_lost);
        registered_for.push_back(owner);
        PttRoute route;
        route.id = next_id++;
        // Passes on the deadline as the test set it. It is not worked out from a clock, so a
        // detection test has to choose a time after the fixture's now.
        return std::pair{route, detection_deadline};
    }
    bool release_input_routes(const PttRoute&) override {
        // Counts the request even when `releases` makes it fail.
        ++released;
        return releases;
    }
    std::vector<devices::RouteEvent> take_route_events(const PttRoute&, std::size_t most) override {
        std::vector<devices::RouteEvent> taken;
        // Takes at most `most` events and leaves the rest for the next call. With three queued and
        // a limit of two, the first call returns two and the second returns one.
        while (!events.empty() && taken.size() < most) {
            taken.push_back(events.front());
            events.pop_front();
        }
        return taken;
    }
    std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> list_input_devices() override { return devices; }

    core::MonotonicTime detection_deadline{};
    std::deque<devices::RouteEvent> events;
    // An empty list means that no device is present, which differs from an error, where the list
    // could not be read.
    std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> devices = std::vector<VoiceInputDevice>{};
};

// Applies a configuration at once, as a loaded model would leave it.
class TestConfigurations final : public ConfigurationPort {
public:
    std::mutex lock;
    std::vector<VoiceConfiguration> applied;

    // Fails with this code while set.
    std::optional<NativeVoiceError> failure;

    bool save_voice_preference(VoiceHostRuntime& runtime, const VoiceConfiguration& configuration) override {
        {
            const std::scoped_lock guard(lock);
            // Attempts that fail below are recorded too, so count() gives the number of attempts
            // and not of successes. The retry test depends on this. The lock is released before
            // the runtime is touched.
            applied.push_back(configuration);
        }
        if (failure) {
            // The reason is left in the runtime as a byte and the call returns false. The
            // configuration is not stored and no route is armed.
            runtime.listen_status = static_cast<std::uint8_t>(*failure);
            return false;
        }
        store_voice_configuration(runtime, configuration);
        runtime.input_ready = true;
        // Arming the route is what gives the button its gesture, so the input tests can send
        // presses right after configure().
        arm_ptt_route(runtime);
        return true;
    }
    std::size_t count() {
        const std::scoped_lock guard(lock);
        return applied.size();
    }
};

// Hold-mode gestures, enough to drive the step: a down starts a press, an
// up ends it, and every outcome handed on is recorded.
class TestPushToTalk final : public PushToTalkPort {
public:
    // The state of one button. `pending` is the id of a press that has begun and not ended, `down`
    // says that the control is held, and `blocked` makes it deaf until its next release. A press
    // can be dropped while the control stays down, which is why these are separate.
    struct Gesture {
        std::uint64_t owner = 0;
        std::string device;
        std::string control;
        std::optional<std::uint64_t> pending;
        std::uint64_t next_id = 1;
        bool down = false;
        bool blocked = false;
    };
    std::optional<Gesture> binding;
    // Belongs to owner 0 until the host rebuilds it, so presses sent for generation 7 do not match
    // before that.
    Gesture on_screen = gesture_of(0, kOnScreenDevice, kOnScreenControl);

    static Gesture gesture_of(std::uint64_t owner, std::string_view device, std::string_view control) {
        Gesture gesture;
        gesture.owner = owner;
        gesture.device = device;
        gesture.control = control;
        return gesture;
    }
    std::vector<std::pair<PressSource, PressOutcome>> handled;
    std::optional<PressOutcome> deadline_outcome;

    void rebuild_on_screen_gesture(std::uint64_t owner) override {
        // Replaces the whole gesture. An open press is forgotten without an outcome, and ids start
        // at 1 again for the new owner.
        on_screen = gesture_of(owner, kOnScreenDevice, kOnScreenControl);
    }
    void build_binding_gesture(const Binding& bound, std::uint64_t owner) override {
        binding = gesture_of(owner, bound.device_stable_id, bound.control_id);
    }
    void clear_binding_gesture() override { binding.reset(); }
    bool has_binding_gesture() override { return binding.has_value(); }
    bool binding_gesture_listens_to(std::string_view device) override { return binding && binding->device == device; }
    // Turns a change of the control into an outcome. An empty outcome means that the event changed
    // nothing a caller must act on: no gesture, another owner or control, a repeated down, or a
    // release without an open press.
    PressOutcome press_event(PressSource source, std::uint64_t owner, std::string_view device, std::string_view control,
                             bool down, core::MonotonicTime) override {
        // A button press without a binding gesture leads to null, which the next check turns into
        // an empty outcome.
        Gesture* gesture = source == PressSource::binding ? (binding ? &*binding : nullptr) : &on_screen;
        if (!gesture || gesture->owner != owner || gesture->device != device || gesture->control != control) return {};
        if (down) {
            // A control that is held may report down again. Without this check each repeat would
            // start a new press with a new id.
            if (gesture->down || gesture->blocked || gesture->pending) return {};
            gesture->down = true;
            gesture->pending = gesture->next_id++;
            return PressOutcome{PressOutcomeKind::started, *gesture->pending, owner, PressEndReason::too_short};
        }
        gesture->down = false;
        // The release lifts the block even when no press was open. After a dropped press the order
        // is: down is ignored, up unblocks, and the next down starts a press again.
        gesture->blocked = false;
        if (!gesture->pending) return {};
        // The id is copied out before `pending` is reset, because the outcome still needs it.
        const std::uint64_t id = *gesture->pending;
        gesture->pending.reset();
        return PressOutcome{PressOutcomeKind::completed, id, owner, PressEndReason::too_short};
    }
    PressOutcome check_press_deadline(PressSource, core::MonotonicTime) override {
        // Whichever source asks first receives the prepared outcome. It is then cleared, so the
        // next call gets an empty one.
        auto outcome = deadline_outcome.value_or(PressOutcome{});
        deadline_outcome.reset();
        return outcome;
    }
    // Ends the button's open press without speech and returns it, or nothing if none was open.
    // With always_block the button is blocked even when it was not pressed. Otherwise that happens
    // only if it was down or had an open press. The returned reason is too_short whatever the
    // cause, so a caller with a better reason has to set it.
    std::optional<PressOutcome> drop_binding_press(bool always_block) override {
        if (!binding) return std::nullopt;
        const bool pressed = binding->pending.has_value();
        if (always_block || binding->down || pressed) {
            binding->down = false;
            binding->blocked = true;
        }
        if (!pressed) return std::nullopt;
        const std::uint64_t id = *binding->pending;
        binding->pending.reset();
        return PressOutcome{PressOutcomeKind::ended_without_speech, id, binding->owner, PressEndReason::too_short};
    }
    void handle_push_to_talk(VoiceHostRuntime&, PressSource source, const PressOutcome& outcome) override {
        // Outcomes are recorded and nothing more. No capture starts, so a test that needs a listen
        // sets the phase itself.
        handled.emplace_back(source, outcome);
    }
};

// ---- the listen over the real input ports -----------------------------------------

// Microphones whose streams deliver their whole recording while they open, in
// buffers of 480 frames, so that a listen is recorded before the test moves on.
class TestMicrophones final : public devices::AudioHost {
public:
    struct Device {
        std::string name;
        // One channel at 16,000 Hz in float samples, unless a test chooses otherwise.
        devices::AudioInputConfiguration configuration{1, 16'000, devices::AudioSampleFormat::f32};
        std::vector<float> samples;  // interleaved
    };
    std::vector<Device> devices;

    std::expected<std::vector<devices::AudioInputDevice>, std::string> input_devices() override {
        std::vector<devices::AudioInputDevice> listed;
        // The device's name serves for both fields of the listed entry, and streams are opened by
        // that same name.
        for (const Device& device : devices) listed.push_back({device.name, device.name});
        return listed;
    }
    // There is no default device, so a test has to name a microphone that is in `devices`.
    std::optional<std::string> default_input_device() override { return std::nullopt; }
    std::expected<devices::AudioInputConfiguration, std::string> default_input_configuration(
        std::string_view name) override {
        const Device* device = find(name);
        if (!device) return std::unexpected("no such device");
        return device->configuration;
    }
    std::expected<std::unique_ptr<devices::AudioInputStream>, std::string> open_input_stream(
        std::string_view name, const devices::AudioInputConfiguration&,
        devices::AudioInputCallbacks callbacks) override {
        const Device* device = find(name);
        if (!device) return std::unexpected("no such device");
        // The samples are interleaved, so a buffer of 480 frames holds 480 values for one channel
        // and 960 for two.
        const std::size_t step = 480 * device->configuration.channels;
        for (std::size_t at = 0; at < device->samples.size(); at += step) {
            // The last buffer may be shorter. A mono recording of 1,000 samples arrives as 480,
            // 480 and 40, and an empty one causes no callback.
            const std::size_t count = std::min(step, device->samples.size() - at);
            // Runs on the caller's thread before the stream is returned, so the receiver must be
            // ready when it opens the stream. The span points into the device's own samples and
            // does not own them.
            callbacks.data(devices::AudioInputBuffer{std::span<const float>(device->samples.data() + at, count)});
        }
        return std::make_unique<devices::AudioInputStream>();
    }

private:
    // Returns the first device of that name. The pointer leads into `devices`, so it is good only
    // until that vector is changed.
    const Device* find(std::string_view name) const {
        for (const Device& device : devices) {
            if (device.name == name) return &device;
        }
        return nullptr;
    }
};

// The speech-to-text worker's side of a finished listen: the jobs handed over.
struct TestTranscriptions {
    std::mutex lock;
    std::vector<SttTranscribe> jobs;
    bool accepts = true;

    SubmitTranscription submit() {
        // The returned function refers to this object, so the object must outlive whoever holds
        // the function. The lock allows jobs to come from another thread while a test counts them.
        return [this](SttTranscribe job) {
            const std::scoped_lock guard(lock);
            // A refused job is not kept, so count() covers accepted jobs only.
            if (!accepts) return false;
            jobs.push_back(std::move(job));
            return true;
        };
    }
    std::size_t count() {
        const std::scoped_lock guard(lock);
        return jobs.size();
    }
};

// ---- end of the listen's test objects ---------------------------------------------

struct TestPorts {
    // The concrete types are kept so that a test can reach the recording fields, which the port
    // interfaces do not show.
    std::shared_ptr<TestModelStore> model_store = std::make_shared<TestModelStore>();
    std::shared_ptr<TestWorker> worker = std::make_shared<TestWorker>();
    std::shared_ptr<TestSpeech> speech = std::make_shared<TestSpeech>();
    std::shared_ptr<TestCapture> capture = std::make_shared<TestCapture>();
    std::shared_ptr<TestRoutes> routes = std::make_shared<TestRoutes>();
    std::shared_ptr<TestConfigurations> configurations = std::make_shared<TestConfigurations>();
    std::shared_ptr<TestPushToTalk> push_to_talk = std::make_shared<TestPushToTalk>();

    // Each call builds a new VoiceHostPorts around the same objects. Replacing a pointer in this
    // struct afterwards does not change a set already given to a runtime, while changing a field
    // of the object does.
    std::shared_ptr<VoiceHostPorts> ports() const {
        auto all = std::make_shared<VoiceHostPorts>();
        all->model_store = model_store;
        all->speech_to_text = worker;
        all->speech = speech;
        all->capture = capture;
        all->input_routes = routes;
        all->configuration = configurations;
        all->push_to_talk = push_to_talk;
        return all;
    }
};

inline VoiceConfiguration test_configuration(bool auto_read = true) {
    VoiceConfiguration configuration;
    // Hold mode matches TestPushToTalk, where a down begins the press and the release completes
    // it. The input tests take the device and control ids from here to build matching events.
    configuration.binding = Binding{"raw:" + std::string(64, 'a'), "key:57:normal", BindingMode::hold};
    configuration.microphone_id = "mic:" + std::string(64, 'b');
    configuration.voice_id = "voice:" + std::string(64, 'c');
    configuration.language = "en";
    configuration.auto_read = auto_read;
    configuration.silence_on_braking = true;
    return configuration;
}

// A short callout that passes the host's checks as it stands: made one second ago, with 30 s to
// live, and for the generation the test host reports. Tests then spoil one property at a time.
inline VoiceMessage test_message(std::string id, core::MonotonicTime now, std::uint64_t generation = 7) {
    VoiceMessage message;
    message.message_id = std::move(id);
    // Made from the id alone, so a copy with another text keeps the same digest.
    message.digest = "digest-" + message.message_id;
    message.text = "Box this lap.";
    message.created_at = now - std::chrono::seconds(1);
    message.deadline = now + std::chrono::seconds(30);
    message.binding_generation = generation;
    message.speak_marker = kAutoSpeakable;
    message.origin = kCalloutOrigin;
    return message;
}

// A host runtime without its thread, stepped by the test.
struct RuntimeFixture {
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<TestLiveHost> live = std::make_shared<TestLiveHost>();
    TestPorts test;
    std::shared_ptr<RequestChannel> channel = std::make_shared<RequestChannel>(kRequestCapacity);
    // Declared after `channel`, because members are initialized in this order and the sender needs
    // the finished channel.
    RequestSender sender{channel};
    VoiceHostRuntime runtime;

    RuntimeFixture() {
        // The host is reachable in two ways, directly in the blocks and through the link's
        // registration. The registration is a weak pointer, so it does not keep the host alive.
        // The fixture's `live` does.
        runtime.blocks.live_host = live;
        (void)runtime.blocks.host_link->registration.update(
            [&](std::weak_ptr<LiveVoiceHost>& slot) { slot = live; });
        runtime.blocks.voice_status = std::make_shared<Guarded<NativeVoiceState>>();
        runtime.blocks.radar_output = std::make_shared<Guarded<std::optional<RadarConfiguration>>>();
        runtime.blocks.context_slot = std::make_shared<ContextSlot>(std::make_shared<std::atomic<std::uint64_t>>(0));
        // The clocks know the current time but carry no mark, so to the runtime no front end has
        // read anything yet. Restore tests mark the state poll themselves.
        runtime.blocks.state_poll_clock = std::make_shared<PollClock>(clock->monotonic_now());
        runtime.blocks.message_poll_clock = std::make_shared<PollClock>(clock->monotonic_now());
        runtime.requests = channel;
        // The runtime shares the objects in `test`, so fields changed there take effect at the
        // next step.
        runtime.ports = test.ports();
        runtime.clock = clock;
        // The runtime starts with the flag that the stop block currently holds. A transcription
        // reply in a test has to carry this same flag to count as part of the current capture.
        runtime.capture_stop = runtime.blocks.divuved_stop->current().value();
    }

    core::MonotonicTime now() const { return clock->monotonic_now(); }
    // value() throws when the status block is broken, so a test that breaks the block has to call
    // copy() itself.
    NativeVoiceState status() const { return runtime.blocks.voice_status->copy().value(); }
    std::optional<NativeVoiceError> error() const { return native_voice_error_from_byte(status().error); }
    std::optional<VoiceSkipReason> not_speaking() const { return voice_skip_reason_from_byte(status().not_speaking); }
    std::optional<VoicePreferenceSaveState> saved_preference() const {
        const std::uint8_t state = status().saved_preference;
        // Checked before the cast, since this byte means "nothing to report" and is not one of the
        // save states.
        if (state == kNoSaveState) return std::nullopt;
        return static_cast<VoicePreferenceSaveState>(state);
    }
    // The context as the runtime holds it, not as the live host reports it. After set_generation
    // the two differ until the next step, and before the first step no context has been taken up.
    SeenContext seen() const { return SeenContext{runtime.context.present, runtime.context.generation}; }
    // Configured and ready in the context the live host reports.
    void configure(bool auto_read = true) {
        (void)step_once();
        // Goes straight to the port, without a request through the channel. The step before it has
        // already taken up the live host's generation, so the route is armed for that owner. If a
        // test has set `failure`, nothing is configured and the result is not reported here.
        test.configurations->save_voice_preference(runtime, test_configuration(auto_read));
    }
    std::chrono::nanoseconds step_once() { return step_voice_host(runtime); }
};

}  // namespace zv::voice::testing
