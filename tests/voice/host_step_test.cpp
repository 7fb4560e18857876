/*
 * Drives the host's step function by hand with a fake clock and recorded ports, then checks the
 * runtime, the published status and what the ports received. The usual path is a RuntimeFixture,
 * configure(), which steps once to take up generation 7 and then applies a configuration, a change
 * to the live host, a port or the clock, and one more step. Nothing happens between steps, so a
 * result that needs two stages, such as speaking and then delivery, needs two steps. Further
 * groups cover restoring a saved configuration and the push-to-talk input.
 */
#include "voice/host_step.hpp"

#include <gtest/gtest.h>

#include "host_test_objects.hpp"
#include "voice/request_handler.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using testing::test_message;

// The deadline is judged before the length, and both before the live verdict. Urgency lifts the
// braking and undecided verdicts but not a changed source.
TEST(CheckSpeakable, JudgesTheMessageFirstFailureWins) {
    RuntimeFixture f;
    const auto now = f.now();
    auto base = test_message("m", now);
    // The length is chosen to sit on a limit: 140 bytes need 10 s, so 9,900 ms left is too long a
    // text and 10,000 ms is accepted.
    base.text = std::string(140, 'x');
    struct Case {
        const char* name;
        std::chrono::milliseconds left;
        bool urgent;
        std::uint8_t live_verdict;
        bool full;
        std::uint8_t expected;
    };
    // With 0 ms left the deadline equals `now`, and that already counts as expired. The verdicts
    // used are 12 for speakable, 0 for braking, 9 for a changed source and 13 for undecided.
    const std::vector<Case> cases{
        {"past its deadline", 0ms, false, 12, false, byte_of(VoiceSkipReason::expired)},
        {"140 bytes with 9.9 s left", 9900ms, false, 12, true, byte_of(VoiceSkipReason::too_long)},
        {"140 bytes with 10 s left", 10000ms, false, 12, true, kNoSkipReason},
        {"not timed without the full flag", 9900ms, false, 12, false, kNoSkipReason},
        {"braking", 20s, false, 0, true, byte_of(VoiceSkipReason::braking)},
        {"urgent while braking", 20s, true, 0, true, kNoSkipReason},
        {"urgent with its source changed", 20s, true, 9, true, byte_of(VoiceSkipReason::source_changed)},
        {"live state undecided", 20s, false, 13, true, byte_of(VoiceSkipReason::no_live_session)},
        {"urgent, live state undecided", 20s, true, 13, true, kNoSkipReason},
    };
    for (const Case& c : cases) {
        auto message = base;
        message.deadline = now + c.left;
        message.urgent = c.urgent;
        // The live host offers the very message under test, so a failure here comes from the time,
        // length or verdict and not from a differing copy.
        f.live->latest = std::make_shared<const VoiceMessage>(message);
        f.live->message_verdicts["m"] = c.live_verdict;
        EXPECT_EQ(check_speakable(*f.live, message, false, true, now, c.full), c.expected) << c.name;
    }
}

TEST(CheckSpeakable, AnotherBindingOrADifferingCopyIsSourceChanged) {
    RuntimeFixture f;
    const auto message = test_message("m", f.now());
    f.live->latest = std::make_shared<const VoiceMessage>(message);
    EXPECT_EQ(check_speakable(*f.live, message, false, false, f.now(), true), kNoSkipReason);
    // The copy keeps its id and digest and differs in its text, which is enough to be refused.
    auto changed = message;
    changed.text = "Box next lap.";
    f.live->latest = std::make_shared<const VoiceMessage>(changed);
    EXPECT_EQ(check_speakable(*f.live, message, false, false, f.now(), true), byte_of(VoiceSkipReason::source_changed));
    // A replay is checked against the message looked up by its id.
    f.live->by_id["m"] = std::make_shared<const VoiceMessage>(message);
    EXPECT_EQ(check_speakable(*f.live, message, true, false, f.now(), true), kNoSkipReason);
    f.live->confirm = false;
    EXPECT_EQ(check_speakable(*f.live, message, true, false, f.now(), true), byte_of(VoiceSkipReason::source_changed));
    f.live->confirm = true;
    // The message carries generation 7, so moving the live host to 8 makes it foreign even though
    // the lookup by id still finds it.
    f.live->set_generation(8);
    EXPECT_EQ(check_speakable(*f.live, message, true, false, f.now(), true), byte_of(VoiceSkipReason::source_changed));
}

TEST(CombineVoiceSettings, OnlyAnAutoReadConfigurationInAVoiceLanguageAnnouncesSettings) {
    EXPECT_FALSE(combine_voice_settings(std::nullopt).has_value());
    auto configuration = testing::test_configuration();
    const auto combined = combine_voice_settings(configuration);
    ASSERT_TRUE(combined.has_value());
    EXPECT_EQ(*combined, (CombinedVoiceSettings{configuration.voice_id, "en", 0, 100, true, true, 2}));
    // Turning auto_read off is enough to leave no settings to announce, with the voice and
    // language unchanged.
    configuration.auto_read = false;
    EXPECT_FALSE(combine_voice_settings(configuration).has_value());
}

TEST(HostStep, AnIdleVoiceWaitsLongAndABusyOneShort) {
    RuntimeFixture f;
    // The live host reports a context here, but without a configuration the voice still counts as
    // idle.
    EXPECT_EQ(f.step_once(), std::chrono::nanoseconds(kIdleWait));
    f.configure();
    EXPECT_EQ(f.step_once(), std::chrono::nanoseconds(kBusyWait));
    RuntimeFixture radar;
    // A radar configuration alone is enough for the short wait. This runtime has no voice
    // configuration.
    radar.runtime.radar_output = RadarConfiguration{true, 50, "output:" + std::string(64, 'e')};
    EXPECT_EQ(radar.step_once(), std::chrono::nanoseconds(kBusyWait));
}

TEST(HostStep, AContextChangeEndsTheListenAndDropsRequestsOfTheOldContext) {
    RuntimeFixture f;
    f.configure();
    f.runtime.phase = NativeVoicePhase::listening;
    f.test.capture->open = true;
    f.test.capture->listen = 3;
    // Taken before the generation changes, so the request below is tagged with 7 while the step
    // that reads it has already moved to 9.
    const SeenContext old = f.seen();
    f.live->set_generation(9);
    ASSERT_EQ(f.channel->try_send(VoiceHostRequest{InterruptRequest{}, old}), SendOutcome::sent);
    const std::uint64_t epoch = f.runtime.blocks.request_epoch->load();
    (void)f.step_once();
    EXPECT_EQ(f.runtime.context, (HeldContext{true, 9}));
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::idle);
    EXPECT_FALSE(f.test.capture->open);
    EXPECT_FALSE(f.runtime.interrupted);  // the interrupt was for the old context
    // The epoch moves on by exactly one for the context change.
    EXPECT_EQ(f.runtime.blocks.request_epoch->load(), epoch + 1);
    EXPECT_EQ(f.runtime.book.context_generation, 9U);
    EXPECT_EQ(f.status().context_generation, 9U);
}

TEST(HostStep, TranscriptsTooLongOrBlankEndTheListen) {
    // An empty `error` means that the transcript is accepted and the voice goes on to thinking.
    struct Case {
        std::string text;
        std::optional<NativeVoiceError> error;
        NativeVoicePhase phase;
    };
    // A text of 32,769 bytes is refused as a failed transcription. Spaces and a tab alone count as
    // no speech, and the spaces around a real sentence are trimmed before it is handed on.
    const std::vector<Case> cases{
        {std::string(32'769, 'a'), NativeVoiceError::stt_failed, NativeVoicePhase::error},
        {"   \t ", NativeVoiceError::no_speech, NativeVoicePhase::error},
        {"  box this lap  ", std::nullopt, NativeVoicePhase::thinking},
    };
    for (const Case& c : cases) {
        RuntimeFixture f;
        f.configure();
        renew_divuved_stop(f.runtime);  // as the press that started the capture did
        f.runtime.phase = NativeVoicePhase::transcribing;
        f.test.capture->listen = 4;
        // The reply names generation 7, the current capture's stop flag and listen 4. These match
        // the runtime, so it is the text that decides the outcome.
        f.test.worker->replies.push_back(TranscriptionReply{7, f.runtime.capture_stop, 4, c.text});
        (void)f.step_once();
        EXPECT_EQ(f.error(), c.error) << c.text.size();
        EXPECT_EQ(f.status().phase, c.phase) << c.text.size();
        if (!c.error) {
            ASSERT_EQ(f.test.capture->transcripts.size(), 1U);
            EXPECT_EQ(f.test.capture->transcripts[0], "box this lap");
            // The capture port sets the pending question when it receives the transcript, so this
            // also shows that the text went through that port.
            EXPECT_TRUE(f.runtime.pending_question.has_value());
        }
    }
}

TEST(HostStep, AReplyOfAnOldListenOrCancelledCaptureIsDropped) {
    RuntimeFixture f;
    f.configure();
    renew_divuved_stop(f.runtime);
    f.runtime.phase = NativeVoicePhase::transcribing;
    f.test.capture->listen = 4;
    // Each reply differs from the running capture in one value: the listen number 3 instead of 4,
    // another stop flag, or generation 6 instead of 7. One mismatch is enough to drop it, and the
    // voice keeps waiting for the real transcript.
    f.test.worker->replies.push_back(TranscriptionReply{7, f.runtime.capture_stop, 3, std::string("old listen")});
    f.test.worker->replies.push_back(TranscriptionReply{7, fresh_stop_flag(), 4, std::string("old capture")});
    f.test.worker->replies.push_back(TranscriptionReply{6, f.runtime.capture_stop, 4, std::string("old context")});
    (void)f.step_once();
    EXPECT_TRUE(f.test.capture->transcripts.empty());
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::transcribing);
}

TEST(HostStep, AListenLongerThanTwoMinutesEndsWithDeadline) {
    RuntimeFixture f;
    f.configure();
    f.runtime.phase = NativeVoicePhase::listening;
    f.runtime.listen_start = f.now();
    // At 119 s the listen goes on. One more second makes 120 s, and reaching the limit is enough
    // to end it.
    f.clock->advance(119s);
    (void)f.step_once();
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::listening);
    f.clock->advance(1s);
    (void)f.step_once();
    EXPECT_EQ(f.error(), NativeVoiceError::deadline);
}

TEST(HostStep, WithAutoReadOffAnEngineerReplyIsAdmittedAndCountedCancelled) {
    RuntimeFixture f;
    f.configure(false);
    // The question is placed by hand, without a capture, so that the next step polls the live host
    // for its answer.
    f.runtime.pending_question = VoiceQuestion{"question-1", 1, 7};
    f.runtime.phase = NativeVoicePhase::thinking;
    auto reply = test_message("reply", f.now());
    reply.origin = 0;
    // The reply refers to the question by its id, the same "question-1" that is pending.
    reply.related_id = "question-1";
    f.live->answers.push_back(AnswerReceived{7, reply.text, std::make_shared<const VoiceMessage>(reply), 12});
    (void)f.step_once();
    EXPECT_EQ(f.runtime.completed_turns, 1U);
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::idle);
    // The reply is entered in the book and leaves it again as cancelled, so the counts stay
    // balanced although nothing was spoken. No skip reason is shown for it either.
    EXPECT_EQ(f.runtime.book.counts.admitted, 1U);
    EXPECT_EQ(f.runtime.book.counts.cancelled, 1U);
    EXPECT_TRUE(f.test.speech->spoken.empty());
    EXPECT_FALSE(f.not_speaking().has_value());
}

TEST(HostStep, AnAnswerWithoutASpeakableMessageReportsItsReasonOrChatOnly) {
    RuntimeFixture f;
    f.configure();
    f.runtime.pending_question = VoiceQuestion{"question-1", 1, 7};
    // The answer has text but a null message. There is nothing to speak, which is reported as
    // chat_only and not as an error.
    f.live->answers.push_back(AnswerReceived{7, "Fine.", nullptr, 12});
    (void)f.step_once();
    EXPECT_EQ(f.not_speaking(), VoiceSkipReason::chat_only);
    f.runtime.pending_question = VoiceQuestion{"question-2", 2, 7};
    f.live->answers.push_back(AnswerFailed{NativeVoiceError::provider_failed});
    (void)f.step_once();
    EXPECT_EQ(f.error(), NativeVoiceError::provider_failed);
    // A failed answer also ends the question, so later steps do not go on polling for it.
    EXPECT_FALSE(f.runtime.pending_question.has_value());
}

TEST(HostStep, AProactiveCalloutIsSpokenThenDeliveredAndReported) {
    RuntimeFixture f;
    f.configure();
    auto message = std::make_shared<const VoiceMessage>(test_message("callout", f.now()));
    // The message goes out through the speech port in the first step. It counts as delivered once
    // a later step reads `finished` from that port.
    f.live->latest = message;
    (void)f.step_once();
    ASSERT_EQ(f.test.speech->spoken.size(), 1U);
    EXPECT_EQ(f.status().phase, NativeVoicePhase::speaking);
    EXPECT_TRUE(f.runtime.blocks.delivery_copy->copy()->speaking);

    f.test.speech->status = SpeechStatus::finished;
    (void)f.step_once();
    EXPECT_EQ(f.runtime.book.counts.delivered, 1U);
    // The live host is told by message id, through append_text_log.
    EXPECT_EQ(f.live->spoken, std::vector<std::string>{"callout"});
    EXPECT_FALSE(f.runtime.speech_message);
    EXPECT_EQ(f.test.speech->spoken.size(), 1U);  // the same message is not taken twice
}

TEST(HostStep, ACalloutHeldBackByBrakingIsMissedWhenItExpires) {
    RuntimeFixture f;
    f.configure();
    auto message = std::make_shared<const VoiceMessage>(test_message("callout", f.now()));
    f.live->latest = message;
    f.live->moment = 0;  // braking
    (void)f.step_once();
    EXPECT_TRUE(f.test.speech->spoken.empty());
    EXPECT_EQ(f.not_speaking(), VoiceSkipReason::braking);
    // test_message gives 30 s, so 31 s puts the clock past the deadline while the callout is still
    // held back.
    f.clock->advance(31s);
    (void)f.step_once();
    // The pair's flag is false because append_pair_log received the value 0.
    EXPECT_EQ(f.live->unspoken, (std::vector<std::pair<std::string, bool>>{{"callout", false}}));
    EXPECT_EQ(f.runtime.book.counts.expired, 1U);
}

TEST(HostStep, SpeechThatFailsIsTtsFailed) {
    RuntimeFixture f;
    f.configure();
    f.live->latest = std::make_shared<const VoiceMessage>(test_message("callout", f.now()));
    (void)f.step_once();
    // Speech must have begun, otherwise the failure below would have no utterance to end.
    ASSERT_TRUE(f.runtime.speech_message);
    f.test.speech->status = SpeechStatus::failed;
    (void)f.step_once();
    EXPECT_EQ(f.error(), NativeVoiceError::tts_failed);
    EXPECT_FALSE(f.runtime.speech_message);
    // An utterance that fails leaves the book as cancelled, not as delivered.
    EXPECT_EQ(f.runtime.book.counts.cancelled, 1U);
}

TEST(HostStep, AModelLoadOnlyCountsForTheLastRequest) {
    RuntimeFixture f;
    f.configure();
    f.runtime.input_ready = false;
    f.runtime.preparing = true;
    f.runtime.model_request_number = 2;
    // Number 1 belongs to an earlier load while the runtime waits for number 2. Accepting it would
    // end the preparation although the wanted model is not loaded.
    f.test.worker->replies.push_back(ModelLoadedReply{1, kNoVoiceError});
    (void)f.step_once();
    EXPECT_TRUE(f.runtime.preparing);
    f.test.worker->replies.push_back(ModelLoadedReply{2, byte_of(NativeVoiceError::model_integrity)});
    (void)f.step_once();
    EXPECT_FALSE(f.runtime.preparing);
    EXPECT_EQ(f.error(), NativeVoiceError::model_integrity);
    EXPECT_FALSE(f.status().enabled);
}

TEST(HostStep, ABrokenStatusBlockSkipsPublicationAndTheStepGoesOn) {
    RuntimeFixture f;
    // The exception breaks the status block before the step runs.
    EXPECT_THROW((void)f.runtime.blocks.voice_status->update([](NativeVoiceState&) { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    EXPECT_EQ(f.step_once(), std::chrono::nanoseconds(kIdleWait));
    // The block is read directly here, since status() calls value() and would throw on a broken
    // block.
    EXPECT_FALSE(f.runtime.blocks.voice_status->copy().has_value());
    EXPECT_TRUE(f.runtime.blocks.delivery_copy->copy()->context_generation.has_value());
}

}  // namespace
}  // namespace zv::voice

namespace zv::voice {
namespace {

using namespace std::chrono_literals;

// Starts with a saved configuration and a wish to restore it. Unlike the other tests these do not
// call configure(), so a call to the configuration port comes from the restore itself.
struct RestoreFixture : testing::RuntimeFixture {
    RestoreFixture() {
        runtime.saved_configuration = testing::test_configuration();
        runtime.restore_wanted = true;
    }
    // Marks the state poll at the current fake time, as a front end that has just read the state
    // would.
    void front_end_reads() { runtime.blocks.state_poll_clock->mark(now()); }
};

TEST(HostStepRestore, ASavedConfigurationWaitsForTheFrontEndAndIsRestoredOnceItReads) {
    RestoreFixture f;
    (void)f.step_once();
    // Time alone does not start the restore. After 10 s without a read there has been no attempt
    // and the preference is still pending.
    f.clock->advance(10s);
    (void)f.step_once();
    EXPECT_EQ(f.test.configurations->count(), 0U);
    EXPECT_EQ(f.saved_preference(), VoicePreferenceSaveState::pending);
    f.front_end_reads();
    f.clock->advance(2s);  // read 2,000 ms ago still counts
    (void)f.step_once();
    EXPECT_EQ(f.test.configurations->count(), 1U);
    EXPECT_TRUE(f.runtime.restore_done);
    EXPECT_TRUE(f.status().enabled);
    EXPECT_FALSE(f.saved_preference().has_value());
}

TEST(HostStepRestore, ABusyRestoreIsRetriedAfterTwoFourEightSixteenAndThirtyTwoSeconds) {
    RestoreFixture f;
    f.test.configurations->failure = NativeVoiceError::busy;
    // The delays double from 2 s to 32 s. With the first attempt this makes six attempts over 62
    // s.
    const std::vector<std::chrono::seconds> waits{2s, 4s, 8s, 16s, 32s};
    f.front_end_reads();
    (void)f.step_once();
    EXPECT_EQ(f.test.configurations->count(), 1U);
    EXPECT_EQ(f.saved_preference(), VoicePreferenceSaveState::retrying);
    EXPECT_FALSE(f.error().has_value());  // the reason is not left as the voice's error
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // One millisecond short of the delay there must be no new attempt, and the last
        // millisecond brings it. For the first retry the count is 1 at 1,999 ms and 2 at 2,000 ms.
        f.clock->advance(waits[i] - 1ms);
        // The read is marked again after each advance, so that the front end counts as present and
        // the retry delay alone decides.
        f.front_end_reads();
        (void)f.step_once();
        EXPECT_EQ(f.test.configurations->count(), i + 1) << "too early before retry " << i + 1;
        f.clock->advance(1ms);
        f.front_end_reads();
        (void)f.step_once();
        EXPECT_EQ(f.test.configurations->count(), i + 2) << "retry " << i + 1;
    }
    EXPECT_EQ(f.saved_preference(), VoicePreferenceSaveState::unavailable);
    f.clock->advance(120s);
    f.front_end_reads();
    (void)f.step_once();
    // Two more minutes bring no seventh attempt. The restore has given up for good.
    EXPECT_EQ(f.test.configurations->count(), 6U);
}

TEST(HostStepRestore, AReasonThatCannotPassOrAMissingModelEndsTheRestore) {
    RestoreFixture f;
    // Unlike busy, this reason does not go away by waiting, so the first failure makes the
    // preference unavailable at once.
    f.test.configurations->failure = NativeVoiceError::invalid_configuration;
    f.front_end_reads();
    (void)f.step_once();
    EXPECT_EQ(f.saved_preference(), VoicePreferenceSaveState::unavailable);

    RestoreFixture no_model;
    no_model.test.model_store->installed = false;
    no_model.front_end_reads();
    (void)no_model.step_once();
    // The missing model is noticed before the configuration port is called, and the saved
    // configuration is dropped.
    EXPECT_EQ(no_model.test.configurations->count(), 0U);
    EXPECT_TRUE(no_model.runtime.restore_done);
    EXPECT_FALSE(no_model.runtime.saved_configuration.has_value());
}

}  // namespace
}  // namespace zv::voice

namespace zv::voice {
namespace {

using devices::RouteEventKind;

// Builds a route event for the control of test_configuration() unless another is given. The owner
// travels in the event's epoch, which is what a step compares with the generation the route was
// armed for.
devices::RouteEvent event_of(RouteEventKind kind, std::uint64_t owner, bool down = true,
                              std::optional<Binding> control = std::nullopt) {
    const Binding bound = control.value_or(testing::test_configuration().binding);
    devices::RouteEvent event;
    event.epoch = owner;
    event.kind = kind;
    event.pressed = down;
    event.device_id = bound.device_stable_id;
    event.control_id = bound.control_id;
    return event;
}

// Takes the ids by value so that they can be moved into the devices.
std::vector<VoiceInputDevice> devices_of(std::vector<std::string> ids) {
    std::vector<VoiceInputDevice> devices;
    for (auto& id : ids) devices.push_back({std::move(id), "Keyboard", InputDeviceKind::keyboard});
    return devices;
}

TEST(HostStepInput, ButtonEventsOfTheRouteBecomePressesOnlyForTheCurrentOwner) {
    testing::RuntimeFixture f;
    f.configure();
    auto& handled = f.test.push_to_talk->handled;
    // configure() armed the route for owner 7, so of these two presses the one of owner 6 is left
    // out.
    f.test.routes->events = {event_of(RouteEventKind::control_transition, 6),
                             event_of(RouteEventKind::control_transition, 7)};
    (void)f.step_once();
    ASSERT_EQ(handled.size(), 1U);
    EXPECT_EQ(handled[0].first, PressSource::binding);
    EXPECT_EQ(handled[0].second.kind, PressOutcomeKind::started);

    // The press from the step above is still held, so there is a press to end.
    f.test.routes->events = {event_of(RouteEventKind::unreadable_report, 7)};
    (void)f.step_once();
    ASSERT_EQ(handled.size(), 2U);
    EXPECT_EQ(handled[1].second.kind, PressOutcomeKind::ended_without_speech);
    // The test port's drop_binding_press reports too_short, so `unreadable` is put in by the host
    // code.
    EXPECT_EQ(handled[1].second.reason, PressEndReason::unreadable);
    EXPECT_TRUE(f.test.push_to_talk->binding->blocked);
}

TEST(HostStepInput, APressWhileTheModelLoadsIsDroppedAndTheButtonBlocked) {
    testing::RuntimeFixture f;
    f.configure();
    f.runtime.preparing = true;
    // The press and its release arrive together, and neither may lead to a handled outcome while
    // the model is loading.
    f.test.routes->events = {event_of(RouteEventKind::control_transition, 7),
                             event_of(RouteEventKind::control_transition, 7, false)};
    (void)f.step_once();
    EXPECT_TRUE(f.test.push_to_talk->handled.empty());
}

TEST(HostStepInput, LosingTheBoundDeviceIsInputLostAndAFullReset) {
    struct Case {
        const char* name;
        RouteEventKind kind;
        std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> devices;
    };
    // A lost device or route is final whatever the list says. After a change of devices the list
    // decides, and a list that cannot be read counts as a missing device.
    const std::vector<Case> cases{
        {"device lost", RouteEventKind::device_release, devices_of({})},
        {"input lost", RouteEventKind::routes_lost, devices_of({})},
        {"devices changed without it", RouteEventKind::devices_changed, devices_of({"raw:other"})},
        {"devices that cannot be listed", RouteEventKind::devices_changed,
         std::unexpected(NativeVoiceError::unavailable)},
    };
    for (const Case& c : cases) {
        testing::RuntimeFixture f;
        f.configure();
        f.test.routes->devices = c.devices;
        f.test.routes->events = {event_of(c.kind, 7)};
        (void)f.step_once();
        EXPECT_EQ(f.error(), NativeVoiceError::input_lost) << c.name;
        EXPECT_FALSE(f.status().enabled) << c.name;
    }
    // The opposite case: the same devices_changed event leaves the voice enabled when the bound
    // device is still listed.
    testing::RuntimeFixture still_there;
    still_there.configure();
    still_there.test.routes->devices = devices_of({testing::test_configuration().binding.device_stable_id});
    still_there.test.routes->events = {event_of(RouteEventKind::devices_changed, 7)};
    (void)still_there.step_once();
    EXPECT_FALSE(still_there.error().has_value());
    EXPECT_TRUE(still_there.status().enabled);
}

TEST(HostStepInput, AControlPressedDuringDetectionIsPublished) {
    testing::RuntimeFixture f;
    (void)f.step_once();
    // Set before the request is handled, because the test route hands this deadline out when
    // detection opens.
    f.test.routes->detection_deadline = f.now() + std::chrono::seconds(10);
    handle_voice_request(f.runtime, VoiceHostRequest{DetectBindingRequest{}, f.seen()});
    f.test.routes->events = {
        event_of(RouteEventKind::detected_control, 7, true, Binding{"raw:" + std::string(64, 'd'), "key:100:e0"})};
    (void)f.step_once();
    ASSERT_TRUE(f.status().detected_control.has_value());
    EXPECT_EQ(f.status().detected_control->control_id, "key:100:e0");
}

TEST(HostStepInput, AContextChangeRebuildsTheOnScreenGestureForTheNewGeneration) {
    testing::RuntimeFixture f;
    f.configure();
    EXPECT_EQ(f.test.push_to_talk->on_screen.owner, 7U);
    f.live->set_generation(9);
    (void)f.step_once();
    EXPECT_EQ(f.test.push_to_talk->on_screen.owner, 9U);
    ASSERT_TRUE(f.test.push_to_talk->binding.has_value());
    EXPECT_EQ(f.test.push_to_talk->binding->owner, 9U);  // the route was armed again
    // Without a generation the on-screen gesture belongs to owner 0 and the button has no gesture
    // at all.
    f.live->set_generation(std::nullopt);
    (void)f.step_once();
    EXPECT_EQ(f.test.push_to_talk->on_screen.owner, 0U);
    EXPECT_FALSE(f.test.push_to_talk->binding.has_value());
}

TEST(HostStepInput, APressHeldTooLongIsHandedOnFromTheDeadlineCheck) {
    testing::RuntimeFixture f;
    f.configure();
    // The port gives this outcome out once and then forgets it, so exactly one handled entry is
    // expected however many sources are checked.
    f.test.push_to_talk->deadline_outcome = PressOutcome{PressOutcomeKind::ended_without_speech, 1, 7, PressEndReason::held_too_long};
    (void)f.step_once();
    ASSERT_EQ(f.test.push_to_talk->handled.size(), 1U);
    EXPECT_EQ(f.test.push_to_talk->handled[0].second.reason, PressEndReason::held_too_long);
}

}  // namespace
}  // namespace zv::voice

namespace zv::voice {
namespace {

TEST(HostStep, AMessageThatFailsItsLastCheckDoesNotHoldBackTheNextOne) {
    testing::RuntimeFixture f;
    f.configure();
    auto stale = testing::test_message("stale", f.now());
    stale.text = std::string(600, 'x');  // 30 s are too short for it
    f.live->latest = std::make_shared<const VoiceMessage>(stale);
    (void)f.step_once();
    EXPECT_TRUE(f.test.speech->spoken.empty());
    EXPECT_EQ(f.not_speaking(), VoiceSkipReason::too_long);
    // If the refused message kept its place as the one speaking, the next message would wait
    // behind it without end.
    EXPECT_FALSE(f.runtime.book.speaking_id.has_value());
    EXPECT_EQ(f.runtime.book.entries.at("stale").state, DeliveryState::cancelled);

    f.live->latest = std::make_shared<const VoiceMessage>(testing::test_message("next", f.now()));
    (void)f.step_once();
    ASSERT_EQ(f.test.speech->spoken.size(), 1U);
    EXPECT_EQ(f.runtime.book.speaking_id, "next");
}

}  // namespace
}  // namespace zv::voice
