// The native operations of the voice host: the binding in force and its
// reuse, the live status codes, and the in-flight and named call-out answers
// for the binding the caller speaks for.

#include "overlays/voice_native_host.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "frame_result_fixtures.hpp"

namespace zv::overlays {
namespace voice_host_test {

using std::chrono::milliseconds;

// Lowercase and with letters in it, so that its uppercase form is a different string, which the
// canonical check has to refuse.
constexpr std::string_view kId = "3b241101-e2bb-4255-8caf-4136c566a962";

// A voice host on a fake clock, with its store and registry in reach of the test. host is built
// from the other members and must stay declared after them, because members are initialized in
// declaration order.
struct Host {
    core::FakeClock clock;
    std::shared_ptr<VoiceBindingStore> store = std::make_shared<VoiceBindingStore>();
    std::shared_ptr<CalloutViewRegistry> registry = std::make_shared<CalloutViewRegistry>();
    std::shared_ptr<live::LivePublisher> live;
    LiveNativeHost host;

    // Without static_engineer the host has a binding only if one is stored. Without live_running
    // the publisher is null, which the host treats as live observation stopped.
    explicit Host(bool static_engineer = true, bool live_running = false)
        : live(live_running ? std::make_shared<live::LivePublisher>() : nullptr),
          host(clock, store, registry, static_engineer ? std::optional(core::new_uuid_v4()) : std::nullopt, live) {}

    // A call-out of the binding in force, published without evidence to check.
    std::uint64_t publish(std::string_view id, milliseconds lasting = milliseconds(500)) {
        // Dereferenced unchecked, so publish() needs a host that has a binding in force. The
        // delivery copies that binding's identity, and the returned key is what a caller must
        // present later.
        const VoiceBinding binding = *host.current_binding();
        auto delivery = std::make_shared<CalloutDelivery>();
        delivery->id = id;
        delivery->binding = binding.identity;
        delivery->deadline = clock.monotonic_now() + lasting;
        registry->publish(std::string(id), unconditional_view(delivery));
        return binding.identity.key;
    }
};

// An identifier is made anew with each binding built, so an equal identifier proves reuse and a
// different one proves a rebuild.
TEST(VoiceBinding, TheStaticBindingIsReusedFor10MsAtOneGeneration) {
    Host h;
    const auto first = h.host.current_binding();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "static");
    EXPECT_EQ(first->source, "divuved-static-engineer-v1");
    EXPECT_EQ(first->identity.key, std::uint64_t{1} << 52) << "no turn yet";
    EXPECT_TRUE(is_canonical_callout_id(first->identifier));
    h.clock.advance(milliseconds(9));
    EXPECT_EQ(h.host.current_binding()->identifier, first->identifier);
    // Only 9 ms have passed, so the new generation alone ends the reuse.
    h.store->advance_generation();
    EXPECT_NE(h.host.current_binding()->identifier, first->identifier) << "a new generation builds a new one";

    h.store->count_turn();
    h.clock.advance(milliseconds(10));
    // The key is bit 52 with the turn count below it, so the first turn gives 2^52 + 1. The clock
    // has moved on by the full 10 ms, so the binding is built again and picks up the count.
    EXPECT_EQ(h.host.current_binding_key(), (std::uint64_t{1} << 52) | 1);
    // Even the largest turn count stays within the 52 low bits. The key then is 2^53 - 1, the
    // largest integer that a JavaScript number holds safely.
    EXPECT_EQ(static_voice_binding(std::numeric_limits<std::uint64_t>::max()).identity.key, (std::uint64_t{1} << 53) - 1);

    VoiceBinding stored{"engineer", "conversation-store", "id", BindingIdentity{77, "c1", "t1", std::nullopt, 0}};
    // Stored under the store's present generation; the clock then moves past the reuse time so
    // that the static binding built before is not returned again.
    h.store->set_binding(h.store->generation(), stored);
    h.clock.advance(milliseconds(10));
    EXPECT_EQ(h.host.current_binding(), stored) << "the engineer's own binding wins";
    EXPECT_NE(voice_binding_store_key(1), voice_binding_store_key(2));
    EXPECT_EQ(voice_binding_store_key(1).size(), 64U);

    Host none(false);
    EXPECT_FALSE(none.host.current_binding()) << "no static engineer, nothing stored";
}

TEST(LiveStatusCode, FromTheStateTheLeaseAndTheSpeed) {
    using frame_fixtures::active_status;
    // An active status whose channels carry nothing but the given speed, so the speed decides the
    // code.
    const auto moving_at = [](double speed) {
        live::LiveStatusDto status = active_status();
        status.channels = live::LiveChannels{};
        status.channels->speed_mps = frame_fixtures::measured(speed);
        return status;
    };
    EXPECT_EQ(live_status_code_of(moving_at(0.02)), kLiveAtRest);
    EXPECT_EQ(live_status_code_of(moving_at(0.0)), kLiveAtRest);
    // 0.02 itself still counts as at rest; the next double above it is already moving. A negative
    // or infinite speed is no usable reading and gives not ready.
    EXPECT_EQ(live_status_code_of(moving_at(std::nextafter(0.02, 1.0))), kLiveMoving);
    EXPECT_EQ(live_status_code_of(moving_at(-0.1)), kLiveNotReady);
    EXPECT_EQ(live_status_code_of(moving_at(std::numeric_limits<double>::infinity())), kLiveNotReady);

    live::LiveStatusDto old = moving_at(10.0);
    // The speed of 10 would otherwise mean moving, so the age of 501 ms is what decides here.
    old.freshness->telemetry.age_ms = 501;
    EXPECT_EQ(live_status_code_of(old), kLiveNotFresh);
    live::LiveStatusDto no_speed = active_status();
    EXPECT_EQ(live_status_code_of(no_speed), kLiveNotReady);
    live::LiveStatusDto stale = moving_at(10.0);
    stale.state.kind = live::LiveStateKind::stale;
    EXPECT_EQ(live_status_code_of(stale), kLiveNotFresh);
    EXPECT_EQ(live_status_code_of(live::LiveStatusDto{}), kNoLiveSession) << "disabled";
    live::LiveStatusDto waiting;
    waiting.state.kind = live::LiveStateKind::waiting_for_session;
    EXPECT_EQ(live_status_code_of(waiting), kNoLiveSession);
    // The same waiting state gives two codes: at revision 0 there is no live session, at revision
    // 3 there is one that is not ready.
    waiting.revision = 3;
    EXPECT_EQ(live_status_code_of(waiting), kLiveNotReady);

    Host stopped;
    const std::uint64_t key = *stopped.host.current_binding_key();
    EXPECT_EQ(stopped.host.live_status_code(key), kLiveNotFresh) << "live observation stopped";
    // With the right key this host answers not fresh. A wrong key gives a different code, so the
    // binding is checked before the live state.
    EXPECT_EQ(stopped.host.live_status_code(key + 1), kDoNotDeliver) << "a stale binding key";
    Host running(true, true);
    EXPECT_EQ(running.host.live_status_code(*running.host.current_binding_key()), kNoLiveSession)
        << "the publisher's first status is the disabled one";
}

// The answer has two levels. An error means that the caller's binding key, the id or the deadline
// was refused; a null value means that the request was in order but there is nothing to deliver.
TEST(CalloutIfCurrent, OnlyForTheBindingInForceAndACanonicalId) {
    Host h;
    const std::uint64_t key = h.publish(kId);
    const ViewEvidence none;
    const auto answer = h.host.callout_if_current(key, kId, none);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->id, kId);

    std::string upper(kId);
    // std::toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(h.host.callout_if_current(key, upper, none), std::unexpected(HostError::not_current));
    // The nil id has the right shape but is refused as an error, not answered as an id with
    // nothing published.
    EXPECT_EQ(h.host.callout_if_current(key, "00000000-0000-0000-0000-000000000000", none),
              std::unexpected(HostError::not_current));
    EXPECT_EQ(h.host.callout_if_current(key + 1, kId, none), std::unexpected(HostError::not_current));
    EXPECT_EQ(h.host.callout_if_current(key, "6f1c2a4e-0d1b-4c5e-9f3a-2b7d8e9f0a1b", none).value(), nullptr)
        << "nothing published under the id";

    Host next_turn;
    const std::uint64_t same_key = next_turn.publish(kId);
    // Replaces the static binding by one with the same key but turn t2. The key check passes, and
    // the call-out is still withheld because its full identity differs.
    next_turn.store->set_binding(0, VoiceBinding{"engineer", "store", "id", BindingIdentity{same_key, "c1", "t2", std::nullopt, 0}});
    next_turn.clock.advance(milliseconds(10));
    EXPECT_EQ(next_turn.host.callout_if_current(same_key, kId, none).value(), nullptr)
        << "made for an earlier turn under the same key";

    // The clock now stands exactly on the deadline, which already counts as passed. The binding is
    // past its reuse time too, but no turn was counted, so the key still matches and the deadline
    // is the reason given.
    h.clock.advance(milliseconds(500));
    EXPECT_EQ(h.host.callout_if_current(key, kId, none), std::unexpected(HostError::deadline_passed));
}

TEST(InFlightCallout, TheRegisteredCalloutWhileStillWantedAndCurrent) {
    Host h;
    const std::uint64_t key = h.publish(kId);
    const ViewEvidence none;
    EXPECT_EQ(h.host.in_flight_callout(key, none).value(), nullptr) << "nothing in flight";
    // Being in flight is recorded apart from being published: the record holds only the id and
    // key, and the call-out itself comes from the publication under that id.
    h.registry->set_in_flight(InFlightCallout{std::string(kId), key});
    ASSERT_TRUE(h.host.in_flight_callout(key, none).value());
    EXPECT_EQ(h.host.in_flight_callout(key + 1, none), std::unexpected(HostError::not_current));

    // A foreign key in the record gives null, whereas a foreign key from the caller, as above, is
    // an error.
    h.registry->set_in_flight(InFlightCallout{std::string(kId), key + 1});
    EXPECT_EQ(h.host.in_flight_callout(key, none).value(), nullptr) << "registered under another binding";

    Host cancelled;
    const std::uint64_t k = cancelled.publish(kId);
    cancelled.registry->set_in_flight(InFlightCallout{std::string(kId), k});
    {
        // Wraps the same delivery in a new view, marks it cancelled and publishes it over the
        // first under the same id. The in-flight record is left alone, so only the mark can cause
        // the null answer.
        PublishedView view = unconditional_view(cancelled.registry->lookup(std::string(kId)).delivery);
        view.cancelled->store(true);
        cancelled.registry->publish(std::string(kId), std::move(view));
    }
    EXPECT_EQ(cancelled.host.in_flight_callout(k, none).value(), nullptr) << "swept";

    h.host.append_text_log("spoken");
    h.host.append_pair_log("skipped", 4);
    EXPECT_EQ(h.registry->texts().back(), "spoken");
    EXPECT_EQ(h.registry->pairs().back().second, 4U);
}

}  // namespace voice_host_test
}  // namespace zv::overlays
