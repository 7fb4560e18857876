// The native operations of the voice host: the binding in force and its
// reuse, the live status codes, and the in-flight and named call-out answers
// for the binding the caller speaks for.

#include "readout/voice_native_host.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "callout_frame_fixture.hpp"
#include "frame_result_fixtures.hpp"

namespace zv::readout {
namespace voice_host_test {

using std::chrono::milliseconds;

// In lower-case canonical form, which the host requires of a call-out id.
constexpr std::string_view kId = "3b241101-e2bb-4255-8caf-4136c566a962";

// Fills in only the status reader and the competition record. Without a competition, a host can
// still answer from the published status but has no frame to read.
OverlayLiveSources live_sources(std::function<live::SharedStatus()> status,
                                std::shared_ptr<kernel::SharedLiveCompetition> competition = nullptr) {
    // The remaining members keep their default values.
    OverlayLiveSources sources;
    sources.published_status = std::move(status);
    sources.competition = std::move(competition);
    return sources;
}

// A voice host on a fake clock, with its store and registry kept within reach so a test can change
// them behind the host's back.
struct Host {
    core::FakeClock clock;
    std::shared_ptr<VoiceBindingStore> store = std::make_shared<VoiceBindingStore>();
    std::shared_ptr<CalloutViewRegistry> registry = std::make_shared<CalloutViewRegistry>();
    std::shared_ptr<live::LivePublisher> live;
    // Declared last because its initialiser uses the clock, store, registry and publisher, and
    // members are built in declaration order.
    LiveNativeHost host;

    // The flags choose what the host is given: without a static engineer it has no fallback
    // binding, and without a running publisher it gets no live sources at all.
    explicit Host(bool static_engineer = true, bool live_running = false)
        : live(live_running ? std::make_shared<live::LivePublisher>() : nullptr),
          host(clock, store, registry, static_engineer ? std::optional(core::new_uuid_v4()) : std::nullopt,
               live ? std::optional(live_sources([p = live] { return p->load_published_status(); }))
                    : std::nullopt) {}

    // A call-out of the binding in force, published without evidence to check.
    std::uint64_t publish(std::string_view id, milliseconds lasting = milliseconds(500)) {
        // Needs a binding in force, as the optional is dereferenced unchecked. The delivery takes
        // over its whole identity, not just the key, since the host compares more than the key.
        const VoiceBinding binding = *host.current_binding();
        auto delivery = std::make_shared<CalloutDelivery>();
        delivery->id = id;
        delivery->binding = binding.identity;
        delivery->deadline = clock.monotonic_now() + lasting;
        registry->publish(std::string(id), unconditional_view(delivery));
        return binding.identity.key;
    }
};

TEST(VoiceBinding, TheStaticBindingIsReusedFor10MsAtOneGeneration) {
    Host h;
    const auto first = h.host.current_binding();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "static");
    EXPECT_EQ(first->source, "divuved-static-engineer-v1");
    // Bit 52 marks the static binding and the bits below carry the turn count, which is still zero
    // here.
    EXPECT_EQ(first->identity.key, std::uint64_t{1} << 52) << "no turn yet";
    EXPECT_TRUE(is_canonical_callout_id(first->identifier));
    h.clock.advance(milliseconds(9));
    // The identifier is new for each binding built, so an equal one shows that the cached binding
    // was reused.
    EXPECT_EQ(h.host.current_binding()->identifier, first->identifier);
    // A change of generation ends the reuse at once, although only 9 ms have passed.
    h.store->advance_generation();
    EXPECT_NE(h.host.current_binding()->identifier, first->identifier) << "a new generation builds a new one";

    h.store->count_turn();
    // Lets the cached binding run out, so that the rebuilt one carries the counted turn in its low
    // bits.
    h.clock.advance(milliseconds(10));
    EXPECT_EQ(h.host.current_binding_key(), (std::uint64_t{1} << 52) | 1);
    // The largest turn count stays within the low 52 bits: all of them set, plus bit 52, gives
    // 2^53 - 1. It does not spill into higher bits.
    EXPECT_EQ(static_voice_binding(std::numeric_limits<std::uint64_t>::max()).identity.key, (std::uint64_t{1} << 53) - 1);

    VoiceBinding stored{"engineer", "conversation-store", "id", BindingIdentity{77, "c1", "t1", std::nullopt, 0}};
    // The binding is stored for the generation now in force. The host sees it only after the
    // cached static binding has aged 10 ms.
    h.store->set_binding(h.store->generation(), stored);
    h.clock.advance(milliseconds(10));
    EXPECT_EQ(h.host.current_binding(), stored) << "the engineer's own binding wins";
    EXPECT_NE(voice_binding_store_key(1), voice_binding_store_key(2));
    EXPECT_EQ(voice_binding_store_key(1).size(), 64U);

    Host none(false);
    EXPECT_FALSE(none.host.current_binding()) << "no static engineer, nothing stored";
}

TEST(StaticEngineerIdentity, ADigestOfTheWorkspaceAsAVersionFourUuid) {
    const auto workspace = core::parse_uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(workspace);
    const core::Uuid id = static_engineer_identity(*workspace);
    // Pins the exact derivation: any change to it would give an existing workspace another
    // engineer identity.
    EXPECT_EQ(id.to_string(), "d2a07a1a-8303-42ce-8a29-32d9ae05c5ee");
    EXPECT_EQ(static_engineer_identity(*workspace), id) << "always the same for a workspace";
    EXPECT_TRUE(is_canonical_callout_id(id.to_string()));
    const auto other = core::parse_uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3302");
    ASSERT_TRUE(other);
    const core::Uuid other_id = static_engineer_identity(*other);
    EXPECT_NE(other_id, id);
    // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 hold the
    // variant, binary 10. In the identity above these are the 4 of `42ce` and the 8 of `8a29`.
    EXPECT_EQ(other_id.bytes[6] >> 4, 4);
    EXPECT_EQ(other_id.bytes[8] >> 6, 2);
}

TEST(LiveStatusCode, FromTheStateTheLeaseAndTheSpeed) {
    using frame_fixtures::active_status;
    // An active status whose channels are replaced by a new set, so the speed is the one reading
    // put there.
    const auto moving_at = [](double speed) {
        live::LiveStatusDto status = active_status();
        status.channels = live::LiveChannels{};
        status.channels->speed_mps = frame_fixtures::measured(speed);
        return status;
    };
    EXPECT_EQ(live_status_code_of(moving_at(0.02)), kLiveAtRest);
    EXPECT_EQ(live_status_code_of(moving_at(0.0)), kLiveAtRest);
    // The limit of 0.02 still counts as rest. The next larger double already counts as moving, so
    // the comparison has no margin.
    EXPECT_EQ(live_status_code_of(moving_at(std::nextafter(0.02, 1.0))), kLiveMoving);
    // A negative or infinite speed is no usable reading, so it gives not ready rather than at rest
    // or moving.
    EXPECT_EQ(live_status_code_of(moving_at(-0.1)), kLiveNotReady);
    EXPECT_EQ(live_status_code_of(moving_at(std::numeric_limits<double>::infinity())), kLiveNotReady);

    live::LiveStatusDto old = moving_at(10.0);
    // Age alone is enough: the state is still active and the speed valid, yet at 501 ms the answer
    // is not fresh.
    old.freshness->telemetry.age_ms = 501;
    EXPECT_EQ(live_status_code_of(old), kLiveNotFresh);
    live::LiveStatusDto no_speed = active_status();
    EXPECT_EQ(live_status_code_of(no_speed), kLiveNotReady);
    live::LiveStatusDto stale = moving_at(10.0);
    // The state is judged too: a stale one gives not fresh even with a good speed reading.
    stale.state.kind = live::LiveStateKind::stale;
    EXPECT_EQ(live_status_code_of(stale), kLiveNotFresh);
    EXPECT_EQ(live_status_code_of(live::LiveStatusDto{}), kNoLiveSession) << "disabled";
    live::LiveStatusDto waiting;
    waiting.state.kind = live::LiveStateKind::waiting_for_session;
    EXPECT_EQ(live_status_code_of(waiting), kNoLiveSession);
    // Waiting with the default revision means no session. Once a revision is set, the same state
    // reads as not ready.
    waiting.revision = 3;
    EXPECT_EQ(live_status_code_of(waiting), kLiveNotReady);

    Host stopped;
    const std::uint64_t key = *stopped.host.current_binding_key();
    EXPECT_EQ(stopped.host.live_status_code(key), kLiveNotFresh) << "live observation stopped";
    // With live observation stopped, a wrong key still gives do-not-deliver instead of not fresh,
    // so the binding is checked first.
    EXPECT_EQ(stopped.host.live_status_code(key + 1), kDoNotDeliver) << "a stale binding key";
    Host running(true, true);
    EXPECT_EQ(running.host.live_status_code(*running.host.current_binding_key()), kNoLiveSession)
        << "the publisher's first status is the disabled one";
}

TEST(LiveStatusCode, TheStatusReadIsReusedFor10MsAndStandsInFor500Ms) {
    core::FakeClock clock;
    // A pointer to the status pointer: the reader copies whatever it holds at that moment, so the
    // test can swap or empty the status while the host keeps the same reader.
    auto published = std::make_shared<live::SharedStatus>();
    LiveNativeHost host{clock, std::make_shared<VoiceBindingStore>(), std::make_shared<CalloutViewRegistry>(),
                        core::new_uuid_v4(), live_sources([published] { return *published; })};
    const std::uint64_t key = *host.current_binding_key();
    const auto publish_speed = [&](double speed) {
        live::LiveStatusDto status = frame_fixtures::active_status();
        status.channels = live::LiveChannels{};
        status.channels->speed_mps = frame_fixtures::measured(speed);
        *published = std::make_shared<const live::LiveStatusDto>(status);
    };
    publish_speed(30.0);
    EXPECT_EQ(host.live_status_code(key), kLiveMoving);
    publish_speed(0.0);
    // The first read was at 0 ms, so at 9 ms the host still answers from it and does not see the
    // new speed. At 10 ms it reads again.
    clock.advance(milliseconds(9));
    EXPECT_EQ(host.live_status_code(key), kLiveMoving) << "read again within 10 ms";
    clock.advance(milliseconds(1));
    EXPECT_EQ(host.live_status_code(key), kLiveAtRest);

    // Nothing is published from here on. The last good read was at 10 ms, so it stands in at 509
    // ms and no longer at 510 ms.
    published->reset();
    clock.advance(milliseconds(499));
    EXPECT_EQ(host.live_status_code(key), kLiveAtRest) << "the last status stands in while none is published";
    clock.advance(milliseconds(1));
    EXPECT_EQ(host.live_status_code(key), kLiveNotFresh) << "not after 500 ms";
    publish_speed(30.0);
    // The clock has not moved since the last answer, so the missing status was not itself kept for
    // 10 ms.
    EXPECT_EQ(host.live_status_code(key), kLiveMoving) << "the emptied cache reads at once";
}

TEST(CalloutIfCurrent, OnlyForTheBindingInForceAndACanonicalId) {
    Host h;
    const std::uint64_t key = h.publish(kId);
    // Empty evidence is enough here because the view was published without conditions to check.
    const ViewEvidence none;
    // The answer has two layers: an error says why the question was refused, while a null delivery
    // means the question was valid but there is nothing to deliver.
    const auto answer = h.host.callout_if_current(key, kId, none);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->id, kId);

    std::string upper(kId);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An upper-case spelling of a published id is refused, not converted, and the all-zero id is
    // refused as well.
    EXPECT_EQ(h.host.callout_if_current(key, upper, none), std::unexpected(HostError::not_current));
    EXPECT_EQ(h.host.callout_if_current(key, "00000000-0000-0000-0000-000000000000", none),
              std::unexpected(HostError::not_current));
    EXPECT_EQ(h.host.callout_if_current(key + 1, kId, none), std::unexpected(HostError::not_current));
    EXPECT_EQ(h.host.callout_if_current(key, "6f1c2a4e-0d1b-4c5e-9f3a-2b7d8e9f0a1b", none).value(), nullptr)
        << "nothing published under the id";

    Host next_turn;
    const std::uint64_t same_key = next_turn.publish(kId);
    // Reuses the key but names turn t2, so only a comparison of the full identity can tell the two
    // bindings apart. The 0 is the generation of a fresh store.
    next_turn.store->set_binding(0, VoiceBinding{"engineer", "store", "id", BindingIdentity{same_key, "c1", "t2", std::nullopt, 0}});
    // Lets the cached static binding run out, yet stays well inside the call-out's own 500 ms.
    next_turn.clock.advance(milliseconds(10));
    EXPECT_EQ(next_turn.host.callout_if_current(same_key, kId, none).value(), nullptr)
        << "made for an earlier turn under the same key";

    // Exactly at the deadline the call-out has already passed. This host's clock had not moved
    // since publishing.
    h.clock.advance(milliseconds(500));
    EXPECT_EQ(h.host.callout_if_current(key, kId, none), std::unexpected(HostError::deadline_passed));
}

TEST(InFlightCallout, TheRegisteredCalloutWhileStillWantedAndCurrent) {
    Host h;
    const std::uint64_t key = h.publish(kId);
    const ViewEvidence none;
    EXPECT_EQ(h.host.in_flight_callout(key, none).value(), nullptr) << "nothing in flight";
    // Publishing alone does not put a call-out in flight; the registry must also name it together
    // with the key it was sent under.
    h.registry->set_in_flight(InFlightCallout{std::string(kId), key});
    ASSERT_TRUE(h.host.in_flight_callout(key, none).value());
    EXPECT_EQ(h.host.in_flight_callout(key + 1, none), std::unexpected(HostError::not_current));

    // The caller's key is right and the call-out is still published, but the registered key
    // differs. That gives a null answer, not an error.
    h.registry->set_in_flight(InFlightCallout{std::string(kId), key + 1});
    EXPECT_EQ(h.host.in_flight_callout(key, none).value(), nullptr) << "registered under another binding";

    Host cancelled;
    const std::uint64_t k = cancelled.publish(kId);
    cancelled.registry->set_in_flight(InFlightCallout{std::string(kId), k});
    {
        PublishedView view = unconditional_view(cancelled.registry->lookup(std::string(kId)).delivery);
        // The flag is set before the view is moved into the registry. Publishing under the same id
        // then replaces the earlier view, while the in-flight entry stays as it was.
        view.cancelled->store(true);
        cancelled.registry->publish(std::string(kId), std::move(view));
    }
    EXPECT_EQ(cancelled.host.in_flight_callout(k, none).value(), nullptr) << "swept";

    h.host.append_text_log("spoken");
    h.host.append_pair_log("skipped", 4);
    // Log lines given to the host end up in the registry, newest last.
    EXPECT_EQ(h.registry->texts().back(), "spoken");
    EXPECT_EQ(h.registry->pairs().back().second, 4U);
}

// ---- the operations read on a stable read of the live side -----------------

// A host over a live side that shows `pair`: the status as published, and its
// frame as the competition record holds it.
struct LiveHost {
    core::FakeClock clock;
    std::shared_ptr<VoiceBindingStore> store = std::make_shared<VoiceBindingStore>();
    std::shared_ptr<CalloutViewRegistry> registry = std::make_shared<CalloutViewRegistry>();
    std::shared_ptr<kernel::SharedLiveCompetition> competition = std::make_shared<kernel::SharedLiveCompetition>();
    // The host's reader shares this outer pointer, so show() can replace the status inside it
    // after the host is built.
    std::shared_ptr<live::SharedStatus> published = std::make_shared<live::SharedStatus>();
    LiveNativeHost host{clock, store, registry, core::new_uuid_v4(),
                        live_sources([p = published] { return *p; }, competition)};
    // Read once, after the host exists. It stays valid because these tests do not move the clock,
    // count a turn or store another binding.
    std::uint64_t key = *host.current_binding_key();

    explicit LiveHost(const callout_fixtures::LivePair& pair = {}) { show(pair); }
    void show(const callout_fixtures::LivePair& pair) {
        *published = std::make_shared<const live::LiveStatusDto>(pair.status);
        // The competition record is shared state, so its mutex is held while epoch, frame and
        // serial change together.
        const std::scoped_lock guard(competition->mutex);
        // Epoch and serial are taken from the status itself, so the status and the frame describe
        // the same observation.
        competition->state.epoch = kernel::ObservationEpoch{pair.status.generation, pair.status.context_revision, 0};
        competition->state.latest = std::make_shared<const live::LiveFrame>(pair.frame);
        competition->state.latest_serial = pair.status.revision;
    }
};

TEST(TimingReadWindow, LiveIracingTimingForTheBindingInForce) {
    callout_fixtures::LivePair pair;
    auto untimed = std::make_shared<live::PerCarBlock>(*pair.frame.per_car);
    // The per-car block is copied before the change, so the block shared by the pair stays as it
    // was.
    untimed->adapter_copy->timing_code = 6;
    pair.frame.per_car = untimed;
    pair.status.freshness->telemetry.age_ms = 40;
    // With an age of 40 ms and a budget of 150 ms, 110 ms are left, which is below the 200 ms cap
    // and so sets the end of the window.
    pair.status.freshness->telemetry.budget_ms = 150;
    LiveHost h(pair);
    // The 99 is the caller's own number and comes back unchanged in the window; it is not the
    // binding key.
    const auto window = h.host.timing_read_window(h.key, 99);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->until, h.clock.monotonic_now() + milliseconds(110)) << "what is left of the telemetry budget";
    EXPECT_EQ(window->key, 99U);
    EXPECT_EQ(window->generation, pair.status.generation);
    EXPECT_EQ(window->age_ms, 40U);
    EXPECT_EQ(window->level, 0) << "the per-car block does not say the lap is timed";

    h.show([] {
        callout_fixtures::LivePair timed;
        // The large budget leaves far more than 200 ms, so the cap decides the end of the window
        // this time.
        timed.status.freshness->telemetry.budget_ms = 5000;
        return timed;
    }());
    // The new pair is seen although the clock stands still, so this operation does not use the 10
    // ms status reuse.
    const auto timed = h.host.timing_read_window(h.key, 1);
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->level, 3);
    EXPECT_EQ(timed->until, h.clock.monotonic_now() + milliseconds(200)) << "never more than 200 ms ahead";

    EXPECT_FALSE(h.host.timing_read_window(h.key + 1, 1)) << "another binding";
    // Each entry spoils one condition on its own, so every one of them must be enough to refuse
    // the window.
    const std::vector<std::pair<std::string, std::function<void(callout_fixtures::LivePair&)>>> refusals{
        {"telemetry at its budget", [](auto& p) { p.status.freshness->telemetry.age_ms = 500; }},
        {"telemetry expired", [](auto& p) { p.status.freshness->telemetry.expired = true; }},
        {"stale per-car block", [](auto& p) {
             // Copied and swapped in rather than edited in place, as the frame shares its block.
             auto block = std::make_shared<live::PerCarBlock>(*p.frame.per_car);
             block->stale = true;
             p.frame.per_car = block;
         }},
        {"another session's frame", [](auto& p) { p.frame.session_num = 9; }},
        {"not live", [](auto& p) { p.status.state.kind = live::LiveStateKind::stale; }},
    };
    for (const auto& [name, change] : refusals) {
        // A fresh pair for each case keeps an earlier change from causing the refusal.
        callout_fixtures::LivePair broken;
        change(broken);
        h.show(broken);
        EXPECT_FALSE(h.host.timing_read_window(h.key, 1)) << name;
    }

    // Le Mans Ultimate publishes no timing the window could vouch for.
    callout_fixtures::LivePair lmu;
    // Status, source, identity and adapter are all switched together, so the refusal cannot come
    // from a frame that disagrees with its status.
    lmu.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    lmu.frame.source = std::make_shared<const live::FrameSource>(
        live::FrameSource{live::SimulatorKind::lmu, live::AdapterKind::lmu_reviewed, {}});
    lmu.frame.identity = lmu.status.session->identity;
    lmu.frame.adapter = lmu.status.session->adapter;
    h.show(lmu);
    EXPECT_FALSE(h.host.timing_read_window(h.key, 1));
    EXPECT_FALSE(h.host.timing_identity_record(h.key));

    // Shares the clock, store and registry but has no live sources. It is asked with its own key,
    // so the binding is not what makes it refuse.
    LiveNativeHost stopped(h.clock, h.store, h.registry, core::new_uuid_v4(), std::nullopt);
    EXPECT_FALSE(stopped.timing_read_window(*stopped.current_binding_key(), 1)) << "no live host";
}

TEST(TimingIdentityRecord, TheFramesSessionWhileScoringIsFreshToo) {
    callout_fixtures::LivePair pair;
    LiveHost h(pair);
    const auto record = h.host.timing_identity_record(h.key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identity, pair.status.session->identity);
    EXPECT_EQ(record->session_key, pair.status.session->source_session_key);
    // The stamp follows the revision of the status being shown.
    EXPECT_EQ(h.host.current_source_stamp(), pair.status.revision);

    // The host holds its own copy of the pair, so the change counts only after show() is called
    // again. Expired scoring is enough to withhold the record.
    pair.status.freshness->scoring.expired = true;
    h.show(pair);
    EXPECT_FALSE(h.host.timing_identity_record(h.key));
}

TEST(VoiceHostTable, ViewChecksReadTheLiveSideThemselves) {
    callout_fixtures::LivePair pair;
    LiveHost h(pair);
    const core::MonotonicTime now = h.clock.monotonic_now();
    // The view's deadlines lie 4000 ms ahead and the delivery's 500 ms. The clock does not move in
    // this test, so answers change only through what the live side shows.
    ViewDeadlines until;
    until.start = now;
    until.first = now + milliseconds(4000);
    until.second = now + milliseconds(4000);
    auto delivery = std::make_shared<CalloutDelivery>();
    delivery->id = kId;
    delivery->binding = h.host.current_binding()->identity;
    delivery->deadline = now + milliseconds(500);
    h.registry->publish(std::string(kId), publish_view(*threshold_record(pair.status, pair.frame, until, 22.2), delivery));
    h.registry->set_in_flight(InFlightCallout{std::string(kId), h.key});

    // Called through the base interface, whose operations take no evidence argument, so the host
    // has to gather the evidence itself.
    VoiceNativeHost& table = h.host;
    EXPECT_EQ(table.threshold_status(h.key, std::string(kId)), kThresholdAbove);
    EXPECT_EQ(table.threshold_status(h.key + 1, std::string(kId)), kThresholdUnknown) << "another binding";
    ASSERT_TRUE(table.in_flight_callout(h.key));
    EXPECT_EQ(*table.in_flight_callout(h.key), delivery);
    ASSERT_TRUE(table.callout_if_current(h.key, kId));
    EXPECT_EQ(*table.callout_if_current(h.key, kId), delivery);

    callout_fixtures::LivePair slowed = pair;
    // 15.0 lies below the recorded threshold of 22.2. Only the frame's speed changes, which is
    // enough to turn the status and withdraw the call-out in flight.
    slowed.frame.speed = live::ChannelCheck::valid_f32(15.0f);
    h.show(slowed);
    EXPECT_EQ(table.threshold_status(h.key, std::string(kId)), kThresholdBelow);
    EXPECT_EQ(*table.in_flight_callout(h.key), nullptr) << "no longer speeding";

    // A standstill acknowledgement is deliverable only while the car is at rest.
    callout_fixtures::LivePair parked = pair;
    parked.frame.speed = live::ChannelCheck::valid_f32(0.0f);
    // The speed is carried twice, in the frame and in the status channels, so both are set to zero
    // to show one consistent standstill.
    parked.status.channels = live::LiveChannels{};
    parked.status.channels->speed_mps = frame_fixtures::measured(0.0);
    h.show(parked);
    constexpr std::string_view kAck = "6f1c2a4e-0d1b-4c5e-9f3a-2b7d8e9f0a1b";
    h.registry->publish(std::string(kAck),
                        publish_view(*acknowledgement_record(parked.status, parked.frame, until, false, true),
                                             delivery));
    EXPECT_EQ(table.delivery_status(PendingCallout{std::string(kAck), h.key}), kLiveAtRest);
    EXPECT_TRUE(table.is_at_rest(h.key));
    EXPECT_EQ(table.delivery_status(PendingCallout{std::string(kAck), h.key + 1}), kDoNotDeliver);
    h.show(pair);
    // The pair in motion gives do-not-deliver rather than the moving code, because the
    // acknowledgement's own condition fails. The speech check refuses it for the same live state.
    EXPECT_EQ(table.delivery_status(PendingCallout{std::string(kAck), h.key}), kDoNotDeliver) << "rolling again";
    EXPECT_FALSE(table.is_current_for_speech(PendingCallout{std::string(kAck), h.key}, {}));
}

}  // namespace voice_host_test
}  // namespace zv::readout
