/*
 * Drives one voice listen from key press to question, mostly through the ports that
 * make_input_ports returns. An accepted press opens the capture, records listen_start and installs
 * a fresh stop flag; the matching release turns the recording into a transcription job, and a
 * transcript then becomes a question. The runtime's phase, listen_status and capture_stop are the
 * shared state that the checks read after each step. Time moves only when a test advances the
 * fixture's clock, so a press must come first, then the advance, then the release.
 */
#include "voice/listen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/scripted_input_devices.hpp"
#include "support/wav_writer.hpp"
#include "host_test_objects.hpp"
#include "voice/input_ports.hpp"
#include "voice/request_handler.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;

// Serves as the device name and as the input to microphone_id_of. The folder test also writes a
// WAV file under this name, so the two must change together.
constexpr const char* kMicrophone = "Desk Mic";

// A configured host runtime whose capture and push-to-talk are the real
// input ports, recording from test microphones.
struct ListenFixture : testing::RuntimeFixture {
    // Shared with the ports, so a test can still change the device list after the fixture is
    // built.
    std::shared_ptr<testing::TestMicrophones> microphones = std::make_shared<testing::TestMicrophones>();
    testing::TestTranscriptions transcriptions;
    InputPorts input;

    // The default recording is 3200 samples at 16 kHz, or 0.2 s. Its constant 0.25 is easy to tell
    // from the zeros used as padding.
    explicit ListenFixture(std::vector<float> recording = std::vector<float>(3200, 0.25F)) {
        microphones->devices.push_back(
            {kMicrophone, {1, 16'000, devices::AudioSampleFormat::f32}, std::move(recording)});
        input = make_input_ports({microphones, nullptr, transcriptions.submit()});
        runtime.ports->capture = input.capture;
        runtime.ports->push_to_talk = input.push_to_talk;
        configure();
        // Set after configure(), since this dereferences a configuration that can be empty.
        runtime.configuration->microphone_id = microphone_id_of(kMicrophone);
    }

    // Hands the outcome straight to the push-to-talk port, stamped with the runtime's current
    // generation. No gesture timing is applied on this path; the on-screen gesture test goes
    // through handle_voice_request for that.
    void hand(PressSource source, PressOutcomeKind kind, std::uint64_t press_id) {
        const PressOutcome outcome{kind, press_id, runtime.context.generation};
        input.push_to_talk->handle_push_to_talk(runtime, source, outcome);
    }
    void press(std::uint64_t id = 1, PressSource source = PressSource::binding) {
        hand(source, PressOutcomeKind::started, id);
    }
    void release(std::uint64_t id = 1, PressSource source = PressSource::binding) {
        hand(source, PressOutcomeKind::completed, id);
    }
};

TEST(ListenPress, APressIsRefusedUnlessTheVoiceMayListen) {
    struct Case {
        const char* name;
        std::function<void(VoiceHostRuntime&)> change;
    };
    // The first case changes nothing and is the control; each other case spoils one condition of a
    // ready runtime. 1 << 52 is the smallest value that needs 53 bits, so it sits just past the
    // limit.
    const std::vector<Case> cases{
        {"may listen", [](VoiceHostRuntime&) {}},
        {"not configured", [](VoiceHostRuntime& r) { r.configuration.reset(); }},
        {"model not loaded", [](VoiceHostRuntime& r) { r.input_ready = false; }},
        {"model loading", [](VoiceHostRuntime& r) { r.preparing = true; }},
        {"context past 52 bits", [](VoiceHostRuntime& r) { r.context.generation = std::uint64_t{1} << 52; }},
        {"host stopping", [](VoiceHostRuntime& r) { r.blocks.stop_flag->store(true); }},
    };
    for (const Case& c : cases) {
        ListenFixture f;
        c.change(f.runtime);
        // Copied after the change and before the press, so the comparisons below show whether the
        // press swapped the flag for another, not merely whether it was raised.
        const StopFlag before = f.runtime.capture_stop;
        f.press();
        // A replaced flag must be raised, or work still holding the old one would never learn to
        // stop.
        if (f.runtime.capture_stop != before) {
            EXPECT_TRUE(before->load()) << c.name;
        }
        const bool accepted = std::string_view(c.name) == "may listen";
        EXPECT_EQ(f.input.capture->is_open(), accepted) << c.name;
        EXPECT_EQ(f.runtime.phase, accepted ? NativeVoicePhase::listening : NativeVoicePhase::idle) << c.name;
        EXPECT_EQ(f.runtime.listen_start.has_value(), accepted) << c.name;
        // An accepted press gives the listen a fresh stop flag.
        EXPECT_EQ(f.runtime.capture_stop != before, accepted) << c.name;
        // After a refusal the runtime keeps the flag it had, and that flag reads as raised, so
        // nothing can go on under it.
        EXPECT_EQ(f.runtime.capture_stop->load(), !accepted) << c.name;
        EXPECT_EQ(f.input.capture->listen_generation(), accepted ? std::optional<std::uint64_t>(1) : std::nullopt)
            << c.name;
    }
}

// Press 2 is refused because the model is not loaded, yet it still ends press 1, so the later
// release of press 1 submits nothing.
TEST(ListenPress, ARefusedPressEndsWhatItsSourceHadUnderWay) {
    ListenFixture f;
    f.press(1);
    f.runtime.input_ready = false;
    f.press(2);
    // Made ready again so that the refused press is the only thing left to explain why release 1
    // submits nothing.
    f.runtime.input_ready = true;
    f.clock->advance(1s);
    f.release(1);
    EXPECT_EQ(f.transcriptions.count(), 0U);
}

TEST(ListenPress, AMissingMicrophoneIsMicrophoneLost) {
    ListenFixture f;
    // Cleared after configuration, so the runtime still holds a microphone id that no device
    // answers to. Unlike a refused press, which leaves the phase idle, this one ends as cancelled
    // with a code.
    f.microphones->devices.clear();
    f.press();
    EXPECT_FALSE(f.input.capture->is_open());
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::microphone_lost));
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled);
    EXPECT_FALSE(f.runtime.listen_start.has_value());
}

TEST(ListenRelease, OnlyAReleaseWithinTheListenLifetimeSubmitsTheUtterance) {
    struct Case {
        std::chrono::seconds held;
        bool submits;
    };
    // The lifetime excludes its end: a release at 119 s submits, while one at exactly 120 s is
    // already too late.
    for (const Case c : {Case{1s, true}, Case{119s, true}, Case{120s, false}, Case{121s, false}}) {
        ListenFixture f;
        // Taken before the clock moves, because the job's deadline counts from the press. A
        // release at 119 s therefore leaves the worker 1 s.
        const core::MonotonicTime pressed = f.now();
        f.press();
        const StopFlag listen_stop = f.runtime.capture_stop;
        f.clock->advance(c.held);
        f.release();
        EXPECT_FALSE(f.input.capture->is_open()) << c.held.count();
        ASSERT_EQ(f.transcriptions.count(), c.submits ? 1U : 0U) << c.held.count();
        if (!c.submits) {
            EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled);
            // A release that comes too late also raises the listen's flag, so anything sharing it
            // stops.
            EXPECT_TRUE(listen_stop->load());
            continue;
        }
        EXPECT_EQ(f.runtime.phase, NativeVoicePhase::transcribing);
        EXPECT_EQ(f.input.capture->pending_listen_state(f.runtime, NativeVoicePhase::transcribing),
                  PendingListenState::in_phase);
        const SttTranscribe& job = f.transcriptions.jobs[0];
        // 0.2 s of speech reaches the worker as half a second, the rest silence.
        ASSERT_EQ(job.samples.size(), kShortestUtteranceSamples);
        EXPECT_TRUE(std::all_of(job.samples.begin(), job.samples.begin() + 3200, [](float s) { return s == 0.25F; }));
        EXPECT_TRUE(std::all_of(job.samples.begin() + 3200, job.samples.end(), [](float s) { return s == 0.0F; }));
        EXPECT_EQ(job.language, "en");
        EXPECT_EQ(job.deadline, pressed + 120s);
        // The job carries the listen's own flag, so raising it later also reaches a job already
        // handed over.
        EXPECT_EQ(job.cancel, listen_stop);
        EXPECT_FALSE(listen_stop->load());
        EXPECT_EQ(job.listen_generation, 1U);
        EXPECT_EQ(job.context_generation, 7U);
    }
}

// A release or cancel must match the open press in both source and id. The three tries are a wrong
// id, a wrong source, and a cancel with the right id from the wrong source; none closes the
// capture or counts as a cancelled gesture.
TEST(ListenRelease, ReleasesAndCancelsOfAnotherPressAreIgnored) {
    ListenFixture f;
    f.press(1, PressSource::binding);
    f.clock->advance(1s);
    f.release(2, PressSource::binding);
    f.release(1, PressSource::on_screen);
    f.hand(PressSource::on_screen, PressOutcomeKind::ended_without_speech, 1);
    EXPECT_TRUE(f.input.capture->is_open());
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::listening);
    EXPECT_EQ(f.runtime.cancelled_gestures, 0U);

    const StopFlag listen_stop = f.runtime.capture_stop;
    f.hand(PressSource::binding, PressOutcomeKind::ended_without_speech, 1);
    EXPECT_FALSE(f.input.capture->is_open());
    EXPECT_TRUE(listen_stop->load());
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled);
    EXPECT_EQ(f.runtime.cancelled_gestures, 1U);
    // The cancelled press's release comes to nothing.
    f.release(1);
    EXPECT_EQ(f.transcriptions.count(), 0U);
}

TEST(ListenRelease, ANewPressReplacesTheListen) {
    ListenFixture f;
    f.press(1);
    const StopFlag first = f.runtime.capture_stop;
    f.press(2, PressSource::on_screen);
    // Replacing a listen raises its flag, while the new listen gets its own, which its job later
    // carries.
    EXPECT_TRUE(first->load());
    f.clock->advance(1s);
    // Press 1 no longer owns the listen, so its release must neither submit nor close the one that
    // press 2 opened.
    f.release(1);
    EXPECT_EQ(f.transcriptions.count(), 0U);
    f.release(2, PressSource::on_screen);
    ASSERT_EQ(f.transcriptions.count(), 1U);
    EXPECT_EQ(f.transcriptions.jobs[0].listen_generation, 2U);
    EXPECT_EQ(f.transcriptions.jobs[0].cancel, f.runtime.capture_stop);
}

TEST(ListenRelease, AFinishThatCannotSubmitEndsTheListenWithItsCode) {
    struct Case {
        const char* name;
        std::vector<float> recording;
        bool worker_accepts;
        NativeVoiceError code;
    };
    // One sample that is not a number is enough to reject the whole utterance, even beside a good
    // one. An empty recording gets a different code from a damaged one.
    const std::vector<Case> cases{
        {"worker busy", std::vector<float>(3200, 0.25F), false, NativeVoiceError::busy},
        {"nothing recorded", {}, true, NativeVoiceError::input_lost},
        {"a sample that is not a number", {0.1F, std::numeric_limits<float>::quiet_NaN()}, true,
         NativeVoiceError::microphone_lost},
    };
    for (const Case& c : cases) {
        ListenFixture f(c.recording);
        f.transcriptions.accepts = c.worker_accepts;
        f.press();
        // One second is well inside the lifetime, so a late release cannot be the cause of these
        // failures.
        f.clock->advance(1s);
        f.release();
        EXPECT_EQ(f.transcriptions.count(), 0U) << c.name;
        EXPECT_EQ(f.runtime.listen_status, byte_of(c.code)) << c.name;
        EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled) << c.name;
        EXPECT_FALSE(f.input.capture->is_open()) << c.name;
    }
}

TEST(ListenRequests, ATranscriptBecomesTheVoiceQuestionOfTheListen) {
    ListenFixture f;
    const core::MonotonicTime pressed = f.now();
    f.press();
    f.clock->advance(2s);
    f.release();
    // Set by hand because no worker runs here to move the phase on from transcribing. The 1 and 7
    // passed next are the listen and context generations that the submitted job carried.
    f.runtime.phase = NativeVoicePhase::thinking;
    f.input.capture->run_transcript_capture(f.runtime, "box this lap", 1, 7);
    ASSERT_EQ(f.live->questions.size(), 1U);
    EXPECT_EQ(f.live->questions[0].generation, 7U);
    EXPECT_EQ(f.live->questions[0].request_number, 1U);
    EXPECT_EQ(f.live->questions[0].text, "box this lap");
    // The question keeps the deadline set at the press rather than starting a new one: after the 2
    // s hold, 118 s remain.
    EXPECT_EQ(f.live->questions[0].deadline, pressed + 120s);
    ASSERT_TRUE(f.runtime.pending_question.has_value());
    EXPECT_EQ(f.input.capture->pending_listen_state(f.runtime, NativeVoicePhase::thinking),
              PendingListenState::in_phase);

    // A refused question leaves its code and ends the listen.
    ListenFixture refused;
    refused.live->question_refusal = NativeVoiceError::deadline;
    refused.press();
    refused.clock->advance(2s);
    refused.release();
    refused.runtime.phase = NativeVoicePhase::thinking;
    refused.input.capture->run_transcript_capture(refused.runtime, "box this lap", 1, 7);
    EXPECT_EQ(refused.runtime.listen_status, byte_of(NativeVoiceError::deadline));
    EXPECT_FALSE(refused.runtime.pending_question.has_value());
    EXPECT_EQ(refused.runtime.phase, NativeVoicePhase::cancelled);

    // Without a listen start nothing is asked of the engineer.
    ListenFixture unstarted;
    unstarted.runtime.phase = NativeVoicePhase::thinking;
    unstarted.input.capture->run_transcript_capture(unstarted.runtime, "box this lap", 0, 7);
    EXPECT_TRUE(unstarted.live->questions.empty());
    EXPECT_FALSE(unstarted.runtime.pending_question.has_value());
}

TEST(ListenRequests, CancelStopsOnlyItsOwnListenAndSilenceStopsSpeech) {
    // Uses the plain runtime fixture with a hand-built ListenState, so the request handling is
    // tested without any capture.
    testing::RuntimeFixture f;
    f.configure();
    ListenState listen;
    listen.listen_generation = 3;
    f.runtime.pending_question = VoiceQuestion{"q-3", 3, 7};
    // Renewed before the copy is taken, so that stop is the flag a matching cancel raises and
    // starts out lowered.
    renew_divuved_stop(f.runtime);
    const StopFlag stop = f.runtime.capture_stop;
    const ListenWorkers workers;
    // Generation 2 does not match the current listen, 3, so both the flag and the pending question
    // survive.
    run_divuved_requests(f.runtime, listen, workers, {CancelListen{2}});
    EXPECT_FALSE(stop->load());
    EXPECT_TRUE(f.runtime.pending_question.has_value());
    run_divuved_requests(f.runtime, listen, workers, {CancelListen{3}});
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(f.runtime.pending_question.has_value());
    EXPECT_EQ(f.live->cancelled_questions, std::vector<std::string>{"q-3"});

    // With no speech message, silencing still marks the runtime interrupted but does not call stop
    // on the speech port. Once a message is set, the same request stops it once.
    run_divuved_requests(f.runtime, listen, workers, {SilenceSpeech{}});
    EXPECT_TRUE(f.runtime.interrupted);
    EXPECT_EQ(f.test.speech->stops, 0);
    f.runtime.speech_message = std::make_shared<VoiceMessage>(testing::test_message("m", f.now()));
    run_divuved_requests(f.runtime, listen, workers, {SilenceSpeech{}});
    EXPECT_EQ(f.test.speech->stops, 1);
}

TEST(ListenGestures, AnOnScreenPressReleasedTooSoonIsCancelledAndCounted) {
    ListenFixture f;
    // Goes through handle_voice_request, so the length of the hold is judged: 300 ms is cancelled
    // and 500 ms submits.
    const auto ptt = [&](bool down) {
        handle_voice_request(f.runtime, VoiceHostRequest{PushToTalkRequest{down}, f.seen()});
    };
    ptt(true);
    EXPECT_TRUE(f.input.capture->is_open());
    f.clock->advance(300ms);
    ptt(false);
    EXPECT_FALSE(f.input.capture->is_open());
    EXPECT_EQ(f.runtime.cancelled_gestures, 1U);
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled);

    ptt(true);
    f.clock->advance(500ms);
    ptt(false);
    ASSERT_EQ(f.transcriptions.count(), 1U);
    // The cancelled first press had already used generation 1, so this listen is number 2.
    EXPECT_EQ(f.transcriptions.jobs[0].listen_generation, 2U);
}

TEST(ListenGestures, AnUnreadableReportCutsTheBindingPressUntilTheKeyIsReleased) {
    ListenFixture f;
    const Binding bound = testing::test_configuration().binding;
    // Queues one event for the bound key under the current generation and steps at once, so the
    // runtime handles each event before the next is queued.
    const auto event = [&](devices::RouteEventKind kind, bool down) {
        devices::RouteEvent routed;
        routed.epoch = f.runtime.context.generation;
        routed.kind = kind;
        routed.pressed = down;
        routed.device_id = bound.device_stable_id;
        routed.control_id = bound.control_id;
        f.test.routes->events.push_back(routed);
        (void)f.step_once();
    };
    using devices::RouteEventKind;
    event(RouteEventKind::control_transition, true);
    ASSERT_TRUE(f.input.capture->is_open());
    event(RouteEventKind::unreadable_report, false);
    EXPECT_FALSE(f.input.capture->is_open());
    EXPECT_EQ(f.runtime.cancelled_gestures, 1U);
    // The key is still held: its auto-repeat starts nothing until it is released.
    event(RouteEventKind::control_transition, true);
    EXPECT_FALSE(f.input.capture->is_open());
    event(RouteEventKind::control_transition, false);
    event(RouteEventKind::control_transition, true);
    EXPECT_TRUE(f.input.capture->is_open());
    // Generation 2, not 3: the ignored repeat never began a listen and so used no number.
    EXPECT_EQ(f.input.capture->listen_generation(), std::optional<std::uint64_t>(2));
}

// The folder host, counting the frames it delivered to the capture.
class CountingAudioHost final : public devices::AudioHost {
public:
    explicit CountingAudioHost(std::unique_ptr<devices::AudioHost> host) : host_(std::move(host)) {}
    std::size_t delivered() const { return delivered_.load(); }

    std::expected<std::vector<devices::AudioInputDevice>, std::string> input_devices() override {
        return host_->input_devices();
    }
    std::optional<std::string> default_input_device() override { return host_->default_input_device(); }
    std::expected<devices::AudioInputConfiguration, std::string> default_input_configuration(
        std::string_view name) override {
        return host_->default_input_configuration(name);
    }
    std::expected<std::unique_ptr<devices::AudioInputStream>, std::string> open_input_stream(
        std::string_view name, const devices::AudioInputConfiguration& configuration,
        devices::AudioInputCallbacks callbacks) override {
        // The capture's own callback is moved out before the wrapper takes its place. The wrapper
        // captures this, so the host must outlive the streams it opens.
        auto data = std::move(callbacks.data);
        callbacks.data = [this, data = std::move(data)](const devices::AudioInputBuffer& buffer) {
            data(buffer);
            // Added only after the capture's callback returns, so a total of 3200 means the
            // capture has already been given those samples. It counts samples, which equal frames
            // only for one channel.
            delivered_ += std::visit([](const auto& samples) { return samples.size(); }, buffer);
        };
        return host_->open_input_stream(name, configuration, std::move(callbacks));
    }

private:
    std::unique_ptr<devices::AudioHost> host_;
    // Atomic because the test polls it while the stream's callback may be adding to it.
    std::atomic<std::size_t> delivered_{0};
};

class ListenOverRealInputs : public test::ScratchDirTest {};

TEST_F(ListenOverRealInputs, AKeyHeldOnAScriptedKeyboardRecordsTheFolderMicrophoneForTheWorker) {
    std::vector<std::int16_t> recording(3200);
    // A ramp from -5000 to 4950 in steps of 50, repeating every 200 samples, so a lost or shifted
    // sample shows up as a mismatch.
    for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = std::int16_t(int(i % 200) * 50 - 5000);
    test_support::write_wav_i16(dir_ / "Desk Mic.wav", 1, 16'000, recording);
    // Set before the default audio host is created and kept until the test ends, so the folder is
    // in place whenever it is looked up.
    test::ScopedEnv folder(devices::kAudioInputFolderVariable, dir_.string());

    testing::TestTranscriptions transcriptions;
    testing::RuntimeFixture f;
    auto audio = std::make_shared<CountingAudioHost>(devices::default_audio_host());
    auto devices = std::make_shared<test_support::ScriptedInputDevices>();
    auto registrar = std::make_shared<devices::RouteRegistrar>(devices, f.clock);
    // Unlike ListenFixture, this passes a route registrar, so the input_routes port is installed
    // too and key events come from the scripted keyboard.
    const InputPorts input = make_input_ports({audio, registrar, transcriptions.submit()});
    f.runtime.ports->capture = input.capture;
    f.runtime.ports->input_routes = input.input_routes;
    f.runtime.ports->push_to_talk = input.push_to_talk;

    VoiceConfiguration configuration = testing::test_configuration();
    configuration.microphone_id = microphone_id_of(kMicrophone);
    const std::string keyboard = configuration.binding.device_stable_id;
    constexpr std::uint16_t kSpace = 57;  // the bound "key:57:normal"
    // The keyboard is plugged in and one step run before the preference is saved, so the bound
    // device is already present when the route is made.
    devices->plug(keyboard, {}, devices::InputDeviceClass::keyboard);
    (void)f.step_once();
    ASSERT_TRUE(f.test.configurations->save_voice_preference(f.runtime, configuration));
    ASSERT_TRUE(f.runtime.route.has_value());

    const core::MonotonicTime pressed = f.now();
    devices->press(keyboard, kSpace);
    ASSERT_TRUE(test::eventually([&] {
        (void)f.step_once();
        return f.runtime.phase == NativeVoicePhase::listening;
    }));
    ASSERT_TRUE(input.capture->is_open());
    // Waits for the whole recording before the release; letting go earlier could cut it short and
    // fail the sample-by-sample check.
    ASSERT_TRUE(test::eventually([&] { return audio->delivered() >= recording.size(); }));

    f.clock->advance(1s);
    devices->release(keyboard, kSpace);
    ASSERT_TRUE(test::eventually([&] {
        (void)f.step_once();
        return transcriptions.count() == 1;
    }));
    const SttTranscribe& job = transcriptions.jobs[0];
    ASSERT_EQ(job.samples.size(), kShortestUtteranceSamples);
    for (std::size_t i = 0; i < recording.size(); ++i) {
        // 16-bit samples are scaled by 32768, so -5000 becomes about -0.1526. One ramp step is
        // about 0.0015, far above the tolerance.
        ASSERT_NEAR(job.samples[i], float(recording[i]) / 32768.0F, 1e-6) << i;
    }
    EXPECT_TRUE(std::all_of(job.samples.begin() + 3200, job.samples.end(), [](float s) { return s == 0.0F; }));
    EXPECT_EQ(job.deadline, pressed + 120s);
    EXPECT_EQ(job.listen_generation, 1U);
    EXPECT_EQ(job.context_generation, 7U);
    EXPECT_EQ(job.cancel, f.runtime.capture_stop);
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::transcribing);
    EXPECT_FALSE(input.capture->is_open());

    // The reset at the end releases the route the binding registered.
    EXPECT_TRUE(reset_voice_context(f.runtime));
}

}  // namespace
}  // namespace zv::voice
