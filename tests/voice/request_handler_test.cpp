/*
 * Puts host requests to the voice runtime and checks what they leave behind in the runtime's
 * fields, its message book and the fixture's recording test objects. The first tests set up the
 * state by hand or with a step, pass an action through handle and look at the result, in places
 * after a further step. The last two go the other way round: they place requests in the runtime
 * and its channel and let a step take them. The fixture's clock moves when a test advances it, so
 * deadlines are met exactly.
 */
#include "voice/request_handler.hpp"

#include <gtest/gtest.h>

#include "host_test_objects.hpp"
#include "support/temp_dir.hpp"
#include "voice/preference_files.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using testing::test_message;

// Calls the handler directly, without a step, so the checks that follow see what the request alone
// did. The action travels together with what f.seen() returns at the moment of the call.
void handle(RuntimeFixture& f, VoiceHostAction action) {
    handle_voice_request(f.runtime, VoiceHostRequest{std::move(action), f.seen()});
}

// Offers the message through live->latest and takes one step, so the fixture must be configured
// first. The shared pointer itself is compared, not its contents, and is returned for later
// identity checks. The check is an EXPECT because a function that returns a value cannot use
// ASSERT.
SharedVoiceMessage speak_now(RuntimeFixture& f, std::string id, std::uint8_t origin) {
    auto message = test_message(std::move(id), f.now());
    message.origin = origin;
    auto shared = std::make_shared<const VoiceMessage>(message);
    f.live->latest = shared;
    (void)f.step_once();
    EXPECT_EQ(f.runtime.speech_message, shared);
    return shared;
}

TEST(HostRequests, AnInterruptWithNothingSpokenCancelsTheWaitingMessageAndStartsOver) {
    RuntimeFixture f;
    f.configure();
    f.live->moment = 0;  // braking holds the call-out back
    f.live->latest = std::make_shared<const VoiceMessage>(test_message("waiting", f.now()));
    (void)f.step_once();
    ASSERT_EQ(f.runtime.book.pending_id, "waiting");
    // Read before the request, because the test is about the step of exactly one and not about the
    // absolute value.
    const std::uint64_t epoch = f.runtime.blocks.request_epoch->load();
    handle(f, InterruptRequest{});
    EXPECT_FALSE(f.runtime.book.pending_id.has_value());
    // A cancelled message keeps its entry in the book; at() would throw if the entry had been
    // erased.
    EXPECT_EQ(f.runtime.book.entries.at("waiting").state, DeliveryState::cancelled);
    EXPECT_TRUE(f.runtime.interrupted);
    EXPECT_EQ(f.runtime.blocks.request_epoch->load(), epoch + 1);
    (void)f.step_once();
    EXPECT_EQ(f.status().phase, NativeVoicePhase::interrupted);
}

TEST(HostRequests, WithdrawingTheReplyBeingSpokenDoesNotStopIt) {
    RuntimeFixture f;
    f.configure();
    const auto reply = speak_now(f, "reply", 0);
    // Taken after speaking began, so stops made during the set-up do not count against the
    // withdrawal.
    const int stops = f.test.speech->stops;
    handle(f, WithdrawMessageRequest{"reply"});
    EXPECT_EQ(f.runtime.speech_message, reply);
    EXPECT_EQ(f.test.speech->stops, stops);
}

TEST(HostRequests, WithdrawingTheCalloutBeingSpokenStopsIt) {
    RuntimeFixture f;
    f.configure();
    (void)speak_now(f, "callout", kCalloutOrigin);
    handle(f, WithdrawMessageRequest{"callout"});
    EXPECT_FALSE(f.runtime.speech_message);
    EXPECT_TRUE(f.runtime.interrupted);
    EXPECT_TRUE(f.runtime.speech_ended);
    EXPECT_EQ(f.runtime.book.entries.at("callout").state, DeliveryState::cancelled);
    handle(f, WithdrawMessageRequest{"unknown"});  // changes nothing
}

TEST(HostRequests, DisableRemovesTheSavedPreference) {
    RuntimeFixture f;
    const test::TempDir folder;
    f.runtime.voice_folder = folder.path();
    // The file has to exist beforehand, or its absence after the request would prove nothing. The
    // same goes for the saved configuration and the wanted restore set below.
    f.runtime.preference_path = folder.write(kVoicePreferenceFileName, "{}");
    f.runtime.saved_configuration = testing::test_configuration();
    f.runtime.restore_wanted = true;
    f.configure();
    handle(f, DisableRequest{});
    EXPECT_FALSE(std::filesystem::exists(f.runtime.preference_path));
    EXPECT_FALSE(f.runtime.configuration.has_value());
    EXPECT_FALSE(f.runtime.saved_configuration.has_value());
    // The restore counts as done although none ran, next to a saved configuration that is now
    // empty.
    EXPECT_TRUE(f.runtime.restore_done);
}

TEST(HostRequests, PushToTalkIsIgnoredUntilTheModelIsReady) {
    RuntimeFixture f;
    f.configure();
    f.runtime.input_ready = false;
    // Both the press and the release are tried, since neither may reach the push-to-talk object
    // while input_ready is false.
    handle(f, PushToTalkRequest{true});
    handle(f, PushToTalkRequest{false});
    EXPECT_TRUE(f.test.push_to_talk->handled.empty());
    f.runtime.input_ready = true;
    handle(f, PushToTalkRequest{true});
    // One entry also shows that the two earlier requests were dropped and not kept for later.
    ASSERT_EQ(f.test.push_to_talk->handled.size(), 1U);
    EXPECT_EQ(f.test.push_to_talk->handled[0].first, PressSource::on_screen);
    EXPECT_EQ(f.test.push_to_talk->handled[0].second.kind, PressOutcomeKind::started);
    EXPECT_EQ(f.test.push_to_talk->handled[0].second.owner, 7U);  // the gesture of the held context
}

TEST(HostRequests, DetectionWhoseContextChangesWhileOpeningLeavesContextChangedAndNoRoute) {
    RuntimeFixture f;
    (void)f.step_once();
    // Scripted after the step, so the step runs on the fixture's own generation and the 8 first
    // turns up while the request is handled.
    f.live->generation_script = {8};
    handle(f, DetectBindingRequest{});
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::context_changed));
    EXPECT_FALSE(f.runtime.route.has_value());
    // An empty route alone could mean that it was merely forgotten; the count shows that it was
    // given back.
    EXPECT_EQ(f.test.routes->released, 1);
}

TEST(HostRequests, DetectionKeepsItsRouteUntilTheDeadline) {
    RuntimeFixture f;
    (void)f.step_once();
    f.test.routes->detection_deadline = f.now() + 10s;
    handle(f, DetectBindingRequest{});
    EXPECT_EQ(f.runtime.listen_status, kNoVoiceError);
    ASSERT_TRUE(f.runtime.route.has_value());
    EXPECT_TRUE(f.runtime.restore_done);
    f.clock->advance(9s);
    (void)f.step_once();
    EXPECT_TRUE(f.runtime.route.has_value());
    // 9 s and 1 s add up to exactly the 10 s deadline, so reaching the deadline is enough to end
    // the detection; it need not be passed.
    f.clock->advance(1s);
    (void)f.step_once();
    EXPECT_FALSE(f.runtime.route.has_value());
    EXPECT_FALSE(f.runtime.detection_deadline.has_value());
}

TEST(HostRequests, DetectionWithoutAUsableContextIsContextUnavailable) {
    RuntimeFixture f;
    // Removed before the step, so that the runtime has no context to work with when the request
    // arrives.
    f.live->set_generation(std::nullopt);
    (void)f.step_once();
    handle(f, DetectBindingRequest{});
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::context_unavailable));
}

TEST(HostRequests, AReplayIsBusyWhileListeningAndOtherwiseSpeaksTheNamedMessage) {
    RuntimeFixture f;
    f.configure();
    f.runtime.phase = NativeVoicePhase::listening;
    handle(f, ListenMessageRequest{"m"});
    EXPECT_EQ(f.runtime.answer_skip, byte_of(VoiceSkipReason::busy));
    f.runtime.phase = NativeVoicePhase::idle;
    handle(f, ListenMessageRequest{"m"});
    // Nothing is stored under "m" yet, which gives no_message. Below, a stored deadline error for
    // the same id gives expired instead.
    EXPECT_EQ(f.runtime.answer_skip, byte_of(VoiceSkipReason::no_message));
    f.live->by_id["m"] = std::unexpected(NativeVoiceError::deadline);
    handle(f, ListenMessageRequest{"m"});
    EXPECT_EQ(f.runtime.answer_skip, byte_of(VoiceSkipReason::expired));

    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    f.live->by_id["m"] = message;
    handle(f, ListenMessageRequest{"m"});
    EXPECT_EQ(f.runtime.speech_message, message);
    EXPECT_TRUE(f.runtime.replay);
    // The three refused requests before this one did not count as replays.
    EXPECT_EQ(f.runtime.book.counts.replays, 1U);
    EXPECT_EQ(f.runtime.book.speaking_id, "m");
}

TEST(HostRequests, CancelEndsTheTurnAndArmsTheBindingAgain) {
    RuntimeFixture f;
    f.configure();
    f.runtime.pending_question = VoiceQuestion{"question-1", 1, 7};
    f.runtime.phase = NativeVoicePhase::thinking;
    // Counted beforehand, because configuring may already have registered the binding; the cancel
    // must add exactly one registration.
    const std::size_t registered = f.test.routes->registered_for.size();
    handle(f, CancelRequest{});
    EXPECT_EQ(f.live->cancelled_questions, std::vector<std::string>{"question-1"});
    EXPECT_EQ(f.runtime.phase, NativeVoicePhase::cancelled);
    EXPECT_EQ(f.test.routes->registered_for.size(), registered + 1);
    EXPECT_TRUE(f.runtime.route.has_value());
}

}  // namespace
}  // namespace zv::voice

namespace zv::voice {
namespace {

TEST(HostRequests, TheStepTakesTheReceivedRequestAndThenThoseAlreadyQueuedInOrder) {
    testing::RuntimeFixture f;
    (void)f.step_once();
    auto first = testing::test_configuration();
    auto second = testing::test_configuration();
    second.language = "es";
    f.runtime.pending_request = VoiceHostRequest{ConfigureRequest{first}, f.seen()};
    // Queued behind the pending request. The two differ in language, so the order in which they
    // were applied can be read off the recorded configurations.
    ASSERT_EQ(f.channel->try_send(VoiceHostRequest{ConfigureRequest{second}, f.seen()}), SendOutcome::sent);
    (void)f.step_once();
    ASSERT_EQ(f.test.configurations->count(), 2U);
    EXPECT_EQ(f.test.configurations->applied[0].language, "en");
    EXPECT_EQ(f.test.configurations->applied[1].language, "es");
    EXPECT_FALSE(f.runtime.pending_request.has_value());
    EXPECT_FALSE(f.channel->try_receive().has_value());
}

TEST(HostRequests, OneStepTakesAtMostThirtyThreeRequests) {
    testing::RuntimeFixture f;
    (void)f.step_once();
    f.runtime.pending_request = VoiceHostRequest{ListenReplyRequest{}, f.seen()};
    // With the pending request this makes kRequestCapacity + 1 requests waiting, the most that can
    // wait at once, as the full result below confirms.
    for (std::size_t i = 0; i < kRequestCapacity; ++i) {
        ASSERT_EQ(f.channel->try_send(VoiceHostRequest{ListenReplyRequest{}, f.seen()}), SendOutcome::sent);
    }
    EXPECT_EQ(f.channel->try_send(VoiceHostRequest{ListenReplyRequest{}, f.seen()}), SendOutcome::full);
    (void)f.step_once();
    // Accepted again, so the step freed room in the channel; the next step has to leave it empty.
    EXPECT_EQ(f.channel->try_send(VoiceHostRequest{ListenReplyRequest{}, f.seen()}), SendOutcome::sent);
    (void)f.step_once();
    EXPECT_FALSE(f.channel->try_receive().has_value());
}

}  // namespace
}  // namespace zv::voice
