// Applying a voice configuration on the host runtime: every way it can fail
// and what a failure leaves behind, applying twice, the blocked first press,
// and the real speech ports taking a configuration through a model load.

#include "voice/apply_configuration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "host_test_objects.hpp"
#include "support/scripted_speech_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"
#include "voice/device_label.hpp"
#include "voice/preference_files.hpp"
#include "voice/request_handler.hpp"
#include "voice/speech_ports.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using testing::test_configuration;

// A ConfigurationApplier is run against a host runtime whose routes, speech, worker and
// push-to-talk are test objects, and the tests compare the runtime, the preference file and the
// calls those objects recorded. Applying resets the context, opens a route, holds the speech link
// and offers a model load; push-to-talk becomes ready only when the worker's reply with the
// matching number is taken in by a later step_once. Failures are checked against a configuration
// applied before them, to show what is cleared and what is kept. The last test swaps in the real
// speech ports, with a generated model and a scripted engine.
std::string preference_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text the preference file must hold for a configuration, built with the serializer itself so
// that the test does not repeat the format.
std::string written_form(const VoiceConfiguration& configuration) {
    std::string text;
    append_voice_configuration(text, configuration);
    return text;
}

// A runtime in the live host's context 7, with the real applier over test
// objects and a microphone list the test sets.
struct Applying {
    Applying() {
        f.runtime.voice_folder = folder.path();
        f.runtime.preference_path = folder / std::string(kVoicePreferenceFileName);
        // The applier asks for the list through this lambda at each application, so a test can
        // change microphones afterwards. The lambda keeps the address of this object, which
        // therefore must not be copied or moved.
        f.runtime.ports->configuration = std::make_shared<ConfigurationApplier>([this] { return microphones; });
        (void)f.step_once();
    }

    bool apply(const VoiceConfiguration& configuration = test_configuration()) {
        return f.runtime.ports->configuration->save_voice_preference(f.runtime, configuration);
    }
    // Empty when the status byte stands for no error.
    std::optional<NativeVoiceError> status() const { return native_voice_error_from_byte(f.runtime.listen_status); }
    std::string preference_file() const { return preference_text(f.runtime.preference_path); }

    // Declared before the runtime, so it is destroyed after it and the folder outlives whatever
    // still uses its path.
    test::TempDir folder;
    RuntimeFixture f;
    // The configured microphone is the last entry. The failure cases rely on that when they remove
    // or rename it with pop_back and back.
    std::expected<std::vector<Microphone>, NativeVoiceError> microphones =
        std::vector<Microphone>{{"mic:" + std::string(64, 'e'), "Headset", false},
                                {test_configuration().microphone_id, "Desk microphone", true}};
};

// Gives the single tests a ready Applying as their fixture. The table of failures creates plain
// Applying objects instead, one for each row.
class ApplyConfiguration : public ::testing::Test, public Applying {};

TEST_F(ApplyConfiguration, PutsTheConfigurationIntoEffectAndSavesIt) {
    // Taken before the application, because the checks below are about what it changes: this token
    // must end up set and a different one be in its place.
    const auto old_stop = f.runtime.capture_stop;
    const std::uint64_t epoch = f.runtime.blocks.request_epoch->load();
    const std::uint64_t generation = f.runtime.blocks.context_generation->load();
    ASSERT_TRUE(apply());
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_EQ(f.runtime.configuration, test_configuration());
    EXPECT_EQ(f.runtime.saved_configuration, test_configuration());
    // Exactly one registration, made for the context the runtime is in.
    EXPECT_EQ(f.test.routes->registered_for, std::vector<std::uint64_t>{7});
    ASSERT_TRUE(f.runtime.route);
    EXPECT_EQ(f.runtime.binding_copy, test_configuration().binding);
    // The running thread's link was taken out, reused and held again.
    EXPECT_EQ(f.test.speech->starts, 0);
    EXPECT_TRUE(f.test.speech->running);
    EXPECT_EQ(f.runtime.blocks.request_epoch->load(), epoch + 1);
    // Once by the context reset, once more by the slots' reset.
    EXPECT_EQ(f.runtime.blocks.context_generation->load(), generation + 2);
    EXPECT_TRUE(old_stop->load());
    // The shared block and the runtime must hold the same token. If only one of them were renewed,
    // a stop set through the other would never reach the capture.
    EXPECT_EQ(f.runtime.blocks.divuved_stop->current().value(), f.runtime.capture_stop);
    EXPECT_FALSE(f.runtime.capture_stop->load());

    // The model load: a fresh token, the first number, push-to-talk preparing.
    ASSERT_EQ(f.test.worker->loads.size(), 1U);
    EXPECT_EQ(f.test.worker->loads[0].request_number, 1U);
    // The worker and the runtime share one token, so setting it from the runtime cancels the load
    // the worker is busy with.
    EXPECT_EQ(f.test.worker->loads[0].cancel, f.runtime.model_load_cancel);
    EXPECT_FALSE(f.runtime.model_load_cancel->load());
    EXPECT_TRUE(f.runtime.preparing);
    EXPECT_FALSE(f.runtime.input_ready);
    EXPECT_TRUE(f.runtime.unload_pending);
    EXPECT_EQ(read_voice_preference(f.runtime.preference_path), test_configuration());

    // A reply to an older load changes nothing; the reply to this one makes push-to-talk ready.
    f.test.worker->replies.push_back(ModelLoadedReply{.request_number = 0, .status = kNoVoiceError});
    (void)f.step_once();
    EXPECT_TRUE(f.runtime.preparing);
    f.test.worker->replies.push_back(ModelLoadedReply{.request_number = 1, .status = kNoVoiceError});
    (void)f.step_once();
    EXPECT_FALSE(f.runtime.preparing);
    EXPECT_TRUE(f.runtime.input_ready);
    EXPECT_TRUE(f.status().enabled);
}

TEST_F(ApplyConfiguration, EachFailureNamesItsCauseAndLeavesTheContextReset) {
    struct Case {
        const char* what;
        std::function<void(Applying&)> arrange;
        NativeVoiceError code;
        // Counts only a route the failed application opened itself. The rows with 1 fail after the
        // registration, the others before it or in it.
        int routes_released;  // by the failed application itself
    };
    // Differs from the test configuration in its language, so the checks can tell whether the file
    // and the saved configuration still belong to the earlier application.
    const VoiceConfiguration applied_before = [] {
        VoiceConfiguration configuration = test_configuration();
        configuration.language = "es";
        return configuration;
    }();
    const std::vector<Case> cases = {
        {"the previous route does not let go",
         [](Applying& t) { t.f.test.routes->releases = false; }, NativeVoiceError::input_lost, 0},
        {"no engineer voice binding",
         [](Applying& t) {
             // The change reaches the runtime only with a step, so the row takes one before
             // applying again.
             t.f.live->set_generation(std::nullopt);
             (void)t.f.step_once();
         },
         NativeVoiceError::context_unavailable, 0},
        {"a binding generation of 2^52",
         [](Applying& t) {
             t.f.live->set_generation(std::uint64_t{1} << 52);
             (void)t.f.step_once();
         },
         NativeVoiceError::context_unavailable, 0},
        {"the microphones cannot be listed",
         [](Applying& t) { t.microphones = std::unexpected(NativeVoiceError::microphone_lost); },
         NativeVoiceError::microphone_lost, 0},
        {"the microphone was unplugged",
         [](Applying& t) { t.microphones->pop_back(); }, NativeVoiceError::microphone_lost, 0},
        {"the microphone id differs in case",
         [](Applying& t) { t.microphones->back().id = "mic:" + std::string(64, 'B'); },
         NativeVoiceError::microphone_lost, 0},
        {"the speech thread cannot start",
         [](Applying& t) {
             // A running thread would simply be reused and never started, so it has to be stopped
             // for can_start to matter.
             t.f.test.speech->running = false;
             t.f.test.speech->can_start = false;
         },
         NativeVoiceError::tts_failed, 0},
        {"the voice is not listed",
         [](Applying& t) { t.f.test.speech->voices = {{"voice:" + std::string(64, 'd'), "Other"}}; },
         NativeVoiceError::tts_failed, 0},
        {"the binding changed before the routes opened",
         [](Applying& t) { t.f.live->generation_script = {8}; }, NativeVoiceError::context_changed, 0},
        {"the binding changed while the routes opened",
         [](Applying& t) { t.f.live->generation_script = {7, 8}; }, NativeVoiceError::context_changed, 1},
        {"the routes cannot be registered",
         [](Applying& t) { t.f.test.routes->registers = false; }, NativeVoiceError::input_lost, 0},
        // The devices are fine, but the worker's one request place is taken.
        {"the worker's request channel is full",
         [](Applying& t) { t.f.test.worker->accepts_offers = false; }, NativeVoiceError::busy, 1},
    };
    for (const Case& c : cases) {
        // A fresh runtime for each row, since the arranged faults stay in the test objects.
        Applying t;
        // A configuration applied before, with its file, its route and its thread.
        ASSERT_TRUE(t.apply(applied_before)) << c.what;
        const std::string file_before = t.preference_file();
        const int released_before = t.f.test.routes->released;
        ASSERT_TRUE(t.f.runtime.route) << c.what;
        // The fault is set only after the first application has succeeded, so it can affect
        // nothing but the second.
        c.arrange(t);
        EXPECT_FALSE(t.apply()) << c.what;
        EXPECT_EQ(t.status(), c.code) << c.what;
        // A failure does not bring back the earlier configuration: route, binding and speech
        // thread are gone, and push-to-talk is no longer preparing. Only the file and
        // saved_configuration keep the earlier choice.
        EXPECT_EQ(t.f.runtime.configuration, std::nullopt) << c.what;
        EXPECT_FALSE(t.f.runtime.route) << c.what;
        EXPECT_FALSE(t.f.runtime.binding_copy) << c.what;
        EXPECT_FALSE(t.f.test.push_to_talk->binding) << c.what;
        EXPECT_FALSE(t.f.runtime.preparing) << c.what;
        EXPECT_FALSE(t.f.test.speech->running) << c.what;
        EXPECT_EQ(t.preference_file(), file_before) << c.what;
        EXPECT_EQ(t.f.runtime.saved_configuration, applied_before) << c.what;
        // The route before goes in the context reset; one just opened goes too.
        EXPECT_EQ(t.f.test.routes->released - released_before, 1 + c.routes_released) << c.what;
    }
}

TEST_F(ApplyConfiguration, AppliedTwiceItResetsRegistersAndSavesAgain) {
    ASSERT_TRUE(apply());
    // Read after the first application, so the differences below belong to the second one alone.
    const std::uint64_t epoch = f.runtime.blocks.request_epoch->load();
    const std::uint64_t generation = f.runtime.blocks.context_generation->load();
    // Spoils the file on purpose. If the second application skipped the write because the
    // configuration is the same, this text would still be there.
    ASSERT_TRUE(core::write_file_atomic(f.runtime.preference_path, std::string_view("{}")));
    ASSERT_TRUE(apply());
    EXPECT_EQ(f.test.routes->registered_for, (std::vector<std::uint64_t>{7, 7}));
    // The route of the first application was let go before the second was opened, which is why the
    // current one has id 2.
    EXPECT_EQ(f.test.routes->released, 1);
    EXPECT_EQ(f.runtime.route->id, 2U);
    EXPECT_EQ(f.runtime.blocks.request_epoch->load(), epoch + 1);
    EXPECT_EQ(f.runtime.blocks.context_generation->load(), generation + 2);
    EXPECT_EQ(preference_file(), written_form(test_configuration()));
    // The held speech link went on: no second thread.
    EXPECT_EQ(f.test.speech->starts, 0);
    ASSERT_EQ(f.test.worker->loads.size(), 2U);
    EXPECT_EQ(f.test.worker->loads[1].request_number, 2U);
    // Each load needs its own token, or cancelling the first would cancel the second as well.
    EXPECT_NE(f.test.worker->loads[1].cancel, f.test.worker->loads[0].cancel);
}

TEST_F(ApplyConfiguration, ABindingDetectionUnderWayEndsAndItsDeadlineLeavesTheNewRouteAlone) {
    // The detection would run out 10 s from now. The clock is later moved by 11 s, just past that
    // point.
    f.test.routes->detection_deadline = f.now() + 10s;
    handle_voice_request(f.runtime, VoiceHostRequest{DetectBindingRequest{}, f.seen()});
    ASSERT_TRUE(f.runtime.detection_deadline);
    ASSERT_TRUE(apply());
    EXPECT_EQ(f.test.routes->released, 1);  // the detection's route
    f.clock->advance(11s);
    (void)f.step_once();
    // A deadline left over from the detection would make this step release the route that now
    // belongs to push-to-talk.
    EXPECT_TRUE(f.runtime.route);
    EXPECT_EQ(f.test.routes->released, 1);
}

TEST_F(ApplyConfiguration, AConfigurationThatFailsTheCheckIsAppliedButNotWritten) {
    VoiceConfiguration configuration = test_configuration();
    // An id of 129 characters is what makes the check fail. The rest is the valid test
    // configuration.
    configuration.binding.control_id = std::string(129, 'k');
    ASSERT_TRUE(apply(configuration));
    EXPECT_FALSE(std::filesystem::exists(f.runtime.preference_path));
    // The runtime holds it as saved although no file exists, so a missing file does not mean that
    // nothing was applied.
    EXPECT_EQ(f.runtime.saved_configuration, configuration);
}

TEST_F(ApplyConfiguration, TheBindingsFirstDownCountsOnlyAfterARelease) {
    ASSERT_TRUE(apply());
    // The model is made ready first. Otherwise a press could be ignored for lack of a model, and
    // the test would prove nothing about the blocked first press.
    f.test.worker->replies.push_back(ModelLoadedReply{.request_number = 1, .status = kNoVoiceError});
    (void)f.step_once();
    ASSERT_TRUE(f.runtime.input_ready);
    const Binding binding = test_configuration().binding;
    const auto button = [&](bool down) {
        devices::RouteEvent event;
        // The event has to carry the current context, the bound device and the bound control to
        // count as the binding's own.
        event.epoch = 7;
        event.kind = devices::RouteEventKind::control_transition;
        event.pressed = down;
        event.device_id = binding.device_stable_id;
        event.control_id = binding.control_id;
        f.test.routes->events.push_back(std::move(event));
        (void)f.step_once();
    };
    // Held down while the configuration was applied: neither its down nor its release is a press.
    button(true);
    // This release ends the blocked state without being handled itself, so the next down is the
    // first real press.
    button(false);
    EXPECT_TRUE(f.test.push_to_talk->handled.empty());
    button(true);
    ASSERT_EQ(f.test.push_to_talk->handled.size(), 1U);
    EXPECT_EQ(f.test.push_to_talk->handled[0].second.kind, PressOutcomeKind::started);
}

TEST(WorkerReplies, TheWorkersRepliesReadAsTheHostsOwn) {
    const auto loaded = [](std::optional<NativeVoiceError> error) {
        // std::get throws if the reply is of another kind, so the helper also checks that a load
        // is answered as a load.
        return std::get<ModelLoadedReply>(worker_reply_of(SttModelLoaded{.request_number = 5, .error = error}));
    };
    EXPECT_EQ(loaded(std::nullopt).status, kNoVoiceError);
    EXPECT_EQ(loaded(NativeVoiceError::model_integrity).status, byte_of(NativeVoiceError::model_integrity));
    EXPECT_EQ(loaded(NativeVoiceError::cancelled).request_number, 5U);

    const CancelToken cancel = make_cancel_token();
    // The token and both generations must come through unchanged, also with an error in place of
    // the text, since they tell which request the reply belongs to.
    const auto done = std::get<TranscriptionReply>(worker_reply_of(SttTranscription{
        .text = std::unexpected(NativeVoiceError::no_speech), .cancel = cancel, .listen_generation = 2, .context_generation = 9}));
    EXPECT_EQ(done.text, std::unexpected(NativeVoiceError::no_speech));
    EXPECT_EQ(done.cancel_token, cancel);
    EXPECT_EQ(done.listen_generation, 2U);
    EXPECT_EQ(done.context_generation, 9U);
}

// The real speech ports: the worker loads the generated model, the scripted
// engine's voice is found, and a transcription offered through the port is
// answered as the host reads replies.
TEST(SpeechPortsTest, TakeAConfigurationThroughAModelLoad) {
    test::TempDir folder;
    // The model file has to be in place before the worker is started on this folder.
    ASSERT_TRUE(core::write_file_atomic(folder / std::string(kSpeechModelFileName), test::tiny_whisper_model()));
    auto script = std::make_shared<test_support::SpeechScript>();
    script->install_voice("en/alice", "Alice");
    VoiceConfiguration configuration = test_configuration();
    // Voices are listed under a hash of the engine's own key, so the configuration must name the
    // hash and not "en/alice".
    configuration.voice_id = hashed_device_id("voice:", "en/alice");

    RuntimeFixture f;
    // The microphone lambda refers to the local configuration, which is declared earlier and so
    // outlives the ports. They share the fixture's clock, so deadlines made from f.now() mean the
    // same to both sides.
    SpeechPorts real = make_speech_ports(SpeechPortsOptions{
        .clock = f.clock,
        .make_speech_engine = script->factory(),
        .list_microphones =
            [&] { return std::vector<Microphone>{{configuration.microphone_id, "Desk microphone", true}}; },
    });
    // Only the speech side becomes real. The routes and push-to-talk remain the fixture's test
    // objects.
    f.runtime.ports->model_store = real.model_store;
    f.runtime.ports->speech_to_text = real.speech_to_text;
    f.runtime.ports->speech = real.speech;
    f.runtime.ports->configuration = real.configuration;
    f.runtime.voice_folder = folder.path();
    f.runtime.preference_path = folder / std::string(kVoicePreferenceFileName);
    EXPECT_TRUE(real.model_store->is_model_installed(folder.path()));
    // The worker gets the runtime's stop token, so the stop request at the end of the test reaches
    // it.
    ASSERT_TRUE(real.speech_to_text->start_worker(folder.path(), f.runtime.blocks.stop_source.get_token()));

    (void)f.step_once();
    // No thread is running yet, so here the application has to start one, unlike the earlier
    // tests, where a running thread was reused.
    EXPECT_FALSE(real.speech->is_running());
    ASSERT_TRUE(real.configuration->save_voice_preference(f.runtime, configuration))
        << static_cast<int>(f.runtime.listen_status);
    EXPECT_TRUE(real.speech->is_running());
    // Generous: the recogniser is built at -O0 beside other suites.
    for (int i = 0; i < 6000 && f.runtime.preparing; ++i) {
        (void)f.step_once();
        // The worker loads on its own thread and its reply is taken in by step_once, so the loop
        // has to keep stepping while it waits. 6000 rounds of 10 ms allow at least 60 s.
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(f.runtime.preparing);
    EXPECT_TRUE(f.runtime.input_ready);
    EXPECT_EQ(f.error(), std::nullopt);
    EXPECT_EQ(read_voice_preference(f.runtime.preference_path), configuration);

    ASSERT_TRUE(real.speech->speak_text(SpeechSettings{configuration.voice_id, 0, 100}, "Box this lap.", {}, nullptr,
                                        f.now() + 60s));
    // Speaking also happens on another thread. The loop ends as soon as something was spoken, or
    // after about 30 s, and then the next check fails.
    for (int i = 0; i < 3000 && script->spoken().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(script->spoken().size(), 1U);
    EXPECT_EQ(script->spoken()[0].text, "Box this lap.");

    const CancelToken cancel = make_cancel_token();
    ASSERT_TRUE(real.speech_to_text->offer_transcription(SttTranscribe{.samples = test::voiced_sound(16'000),
                                                                       .language = "en",
                                                                       .deadline = f.now() + 3600s,
                                                                       .cancel = cancel,
                                                                       .listen_generation = 4,
                                                                       .context_generation = 7}));
    std::optional<WorkerReply> reply;
    for (int i = 0; i < 12000 && !reply; ++i) {
        // The reply is taken straight from the port, without step_once, because a step would hand
        // it to the runtime and the test would never see it.
        reply = real.speech_to_text->try_receive_reply();
        if (!reply) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reply);
    // The load's reply was already taken in above, so the next one has to be the transcription.
    const auto* done = std::get_if<TranscriptionReply>(&*reply);
    ASSERT_NE(done, nullptr);
    // An error instead of a text becomes an empty string, so the comparison fails with a readable
    // message and no exception.
    EXPECT_EQ(done->text.value_or(""), test::kTinyModelTranscript);
    EXPECT_EQ(done->cancel_token, cancel);
    EXPECT_EQ(done->listen_generation, 4U);
    EXPECT_EQ(done->context_generation, 7U);

    // Both ways of asking for a stop are used: the flag and the stop source whose token the worker
    // was given at its start.
    f.runtime.blocks.stop_flag->store(true);
    f.runtime.blocks.stop_source.request_stop();
    // Taking the link out and dropping it ends the speech thread.
    EXPECT_TRUE(real.speech->take_link());
    EXPECT_FALSE(real.speech->is_running());
}

}  // namespace
}  // namespace zv::voice
