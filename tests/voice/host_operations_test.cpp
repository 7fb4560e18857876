/*
 * Runs the operations of the voice host against fake speech, routes and live data held by a
 * fixture. Storing a configuration and arming a push-to-talk route make the host ready; speaking
 * then checks the message against the live data before queueing it. A failure or a reset takes
 * back what was handed out, by raising flags inside shared leases and permits. The tests keep
 * their own pointers to those objects, so they can see a holder being told to stop.
 */
#include "voice/host_operations.hpp"

#include <gtest/gtest.h>

#include "host_test_objects.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using testing::test_message;

TEST(HostOperations, SpeechUsesTheConfiguredVoiceAtRateZeroAndFullVolume) {
    RuntimeFixture f;
    f.configure();
    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    // The message must be the live source's latest, or it would be skipped as source_changed, as a
    // later test shows.
    f.live->latest = message;
    speak_voice_message(f.runtime, message, false);
    ASSERT_EQ(f.test.speech->spoken.size(), 1U);
    EXPECT_EQ(f.test.speech->spoken[0].first, (SpeechSettings{testing::test_configuration().voice_id, 0, 100}));
    EXPECT_EQ(f.runtime.speech_message, message);
    EXPECT_EQ(f.runtime.listen_status, kNoVoiceError);
}

TEST(HostOperations, WithoutAConfigurationNothingIsSpokenAndTheSpeakingEntryIsCancelled) {
    RuntimeFixture f;
    (void)f.step_once();
    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    // Placed by hand as already speaking, so that giving up has an entry to cancel.
    f.runtime.book.entries.emplace("m", DeliveryEntry{message, DeliveryState::speaking});
    f.runtime.book.speaking_id = "m";
    speak_voice_message(f.runtime, message, false);
    EXPECT_TRUE(f.test.speech->spoken.empty());
    EXPECT_EQ(f.runtime.book.entries.at("m").state, DeliveryState::cancelled);
}

TEST(HostOperations, SpeechThatCannotBeQueuedReportsTtsFailedAndGivesUpTheLeases) {
    RuntimeFixture f;
    f.configure();
    // Stands for a lease already handed out; keeping the pointer lets the test see it revoked
    // after the failure.
    auto record = std::make_shared<LeasedRecord>();
    f.runtime.blocks.radar_control->publish(record);
    // Makes queueing fail after the message has passed the earlier checks.
    f.test.speech->accepts = false;
    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    f.live->latest = message;
    speak_voice_message(f.runtime, message, false);
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::tts_failed));
    // One failed queueing withdraws three things: the radar lease, the context slot and the host
    // permit.
    EXPECT_TRUE(record->revoked.load());
    EXPECT_TRUE(f.runtime.blocks.context_slot->state()->closed);
    EXPECT_EQ(read_host_permit(*f.runtime.blocks.host_link), nullptr);
}

TEST(HostOperations, AMessageThatNoLongerFitsIsNotSpoken) {
    RuntimeFixture f;
    f.configure();
    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    // Another message is now the latest, so the one passed in is out of date, and the reason is
    // kept in answer_skip.
    f.live->latest = std::make_shared<const VoiceMessage>(test_message("other", f.now()));
    speak_voice_message(f.runtime, message, false);
    EXPECT_TRUE(f.test.speech->spoken.empty());
    EXPECT_EQ(f.runtime.answer_skip, byte_of(VoiceSkipReason::source_changed));
}

TEST(HostOperations, AGenerationOfTwoToTheFiftySecondRegistersNoRoute) {
    RuntimeFixture f;
    // 2^52 is 4503599627370496, the first generation too high for a route.
    const std::uint64_t too_high = std::uint64_t{1} << 52;
    f.live->set_generation(too_high);
    (void)f.step_once();
    store_voice_configuration(f.runtime, testing::test_configuration());
    arm_ptt_route(f.runtime);
    EXPECT_TRUE(f.test.routes->registered_for.empty());
    // A route and binding set by hand make the next check meaningful: without them it would be
    // false simply because no route exists.
    f.runtime.route = PttRoute{};
    f.runtime.binding_copy = testing::test_configuration().binding;
    const Binding& binding = *f.runtime.binding_copy;
    EXPECT_FALSE(is_ptt_route_current(f.runtime, binding.device_stable_id, binding.control_id, binding.mode, too_high));
}

TEST(HostOperations, ARouteArmedWhileTheBindingChangesIsReleasedWithContextChanged) {
    RuntimeFixture f;
    (void)f.step_once();
    store_voice_configuration(f.runtime, testing::test_configuration());
    // Successive reads of the generation give 7 and then 8, so the binding changes while the route
    // is being armed. The route registered for 7 has to be released again instead of being kept.
    f.live->generation_script = {7, 8};
    arm_ptt_route(f.runtime);
    EXPECT_EQ(f.test.routes->registered_for.size(), 1U);
    EXPECT_EQ(f.test.routes->released, 1);
    EXPECT_FALSE(f.runtime.route.has_value());
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::context_changed));
}

TEST(HostOperations, ARouteThatCannotRegisterIsInputLostAndAFullReset) {
    RuntimeFixture f;
    // Must be set before configure(), which arms the route and so meets the failure.
    f.test.routes->registers = false;
    f.configure();
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::input_lost));
    EXPECT_FALSE(f.runtime.configuration.has_value());
}

TEST(HostOperations, ARouteCurrentOnlyForItsOwnBindingAndGeneration) {
    RuntimeFixture f;
    f.configure();
    ASSERT_TRUE(f.runtime.route.has_value());
    const Binding binding = testing::test_configuration().binding;
    EXPECT_TRUE(is_ptt_route_current(f.runtime, binding.device_stable_id, binding.control_id, binding.mode, 7));
    // This check and the two after it change one argument at a time, so control, mode and
    // generation are each shown to matter.
    EXPECT_FALSE(is_ptt_route_current(f.runtime, binding.device_stable_id, "key:28:normal", binding.mode, 7));
    EXPECT_FALSE(is_ptt_route_current(f.runtime, binding.device_stable_id, binding.control_id, BindingMode::toggle, 7));
    EXPECT_FALSE(is_ptt_route_current(f.runtime, binding.device_stable_id, binding.control_id, binding.mode, 6));
    // The lost flag is shared, so raising it makes the route stale at once. check_ptt_route then
    // turns that into the input_lost status and a reset.
    f.runtime.route->lost->store(true);
    EXPECT_FALSE(is_ptt_route_current(f.runtime, binding.device_stable_id, binding.control_id, binding.mode, 7));
    check_ptt_route(f.runtime);
    EXPECT_EQ(f.runtime.listen_status, byte_of(NativeVoiceError::input_lost));
    EXPECT_FALSE(f.runtime.configuration.has_value());
}

TEST(HostOperations, AResetStopsSpeechClearsTheConfigurationAndRevokesTheContextLease) {
    RuntimeFixture f;
    f.configure();
    // The context needs to be present before the step, which issues the lease read from the slot
    // below.
    auto context = std::make_optional<VoiceContext>();
    context->live_handle = std::make_shared<int>(1);
    context->engineer_handle = std::make_shared<int>(2);
    f.live->context = context;
    (void)f.step_once();
    const auto lease = f.runtime.blocks.context_slot->current();
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->context.language, "en");  // the configuration's
    auto message = std::make_shared<const VoiceMessage>(test_message("m", f.now()));
    f.live->latest = message;
    speak_voice_message(f.runtime, message, false);
    // Earlier calls may have stopped speech already, so the count is compared with this value and
    // not with a fixed number.
    const int stops = f.test.speech->stops;
    const std::uint64_t generation = f.runtime.blocks.context_generation->load();

    EXPECT_TRUE(reset_voice_context(f.runtime));
    // The lease held since before the reset sees the flag, so a reader that kept it learns that
    // the context is gone.
    EXPECT_TRUE(lease->revoked.load());
    EXPECT_GT(f.test.speech->stops, stops);
    EXPECT_FALSE(f.runtime.configuration.has_value());
    EXPECT_FALSE(f.runtime.speech_message);
    EXPECT_FALSE(f.runtime.input_ready);
    // Goes up by exactly one, so work begun under the old number can be recognised as outdated.
    EXPECT_EQ(f.runtime.blocks.context_generation->load(), generation + 1);
    EXPECT_EQ(f.test.routes->released, 1);
}

TEST(HostOperations, SettingsToAnnounceGetAPermitAndNoSettingsRevokeIt) {
    RuntimeFixture f;
    store_voice_configuration(f.runtime, testing::test_configuration());
    const auto permit = read_host_permit(*f.runtime.blocks.host_link);
    ASSERT_NE(permit, nullptr);
    EXPECT_EQ(permit->settings.source, 2);
    store_voice_configuration(f.runtime, testing::test_configuration(false));  // auto-read off: nothing to announce
    // The permit already handed out is marked dead as well as removed from the link, so both old
    // holders and new readers see the change.
    EXPECT_FALSE(permit->live->load());
    EXPECT_EQ(read_host_permit(*f.runtime.blocks.host_link), nullptr);
    // Losing the permit is not a reset: the configuration itself stays stored.
    EXPECT_TRUE(f.runtime.configuration.has_value());
}

TEST(HostOperations, RenewingTheCaptureStopRaisesTheOldFlagAndSharesTheNewOne) {
    RuntimeFixture f;
    // Copies the pointer, so the old flag can still be read after the runtime replaces it.
    const StopFlag old = f.runtime.capture_stop;
    renew_divuved_stop(f.runtime);
    EXPECT_TRUE(old->load());
    // The same flag object must be in both places, otherwise a stop raised on one side would not
    // reach the other.
    EXPECT_EQ(f.runtime.blocks.divuved_stop->current().value(), f.runtime.capture_stop);
    EXPECT_FALSE(f.runtime.capture_stop->load());
}

}  // namespace
}  // namespace zv::voice
