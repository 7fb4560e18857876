/*
 * Checks how a Le Mans Ultimate frame gets its car, track and layout identity. A link joins the
 * sending end of a one-place binding channel with shared slots for the identity stamp and the
 * session rules, and with a guard over the last binding whose disagreement was logged. The tests
 * fill the slots by hand, pass frames and times to the lookups, and read the result, the receiving
 * end or the captured log. Identity and rules count only for the binding they were stamped with
 * and only for a short time; otherwise the result is empty.
 */
#include "live/lmu/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "live/adapters.hpp"
#include "live/lmu/content_registry.hpp"
#include "support/log_capture.hpp"

namespace zv::live::lmu {
namespace {

using namespace std::chrono_literals;

// Bindings from different revisions differ only in the last number of the triple, so game(1) and
// game(2) compare unequal although build, creation time and process id are the same.
ProducerBinding game(std::uint64_t revision = 0) {
    return ProducerBinding{std::string(kAuthenticatedBuild), 1'234'567, 4242, {7, 3, revision}};
}

// The source's side of a link, with the observer's end kept by the test.
struct Linked {
    // Only the sending end moves into the link. The receiving end stays in the pair, so a test can
    // take what the link offered while the link is still alive.
    Linked() : ends(binding_channel()) {
        link.emplace(IdentityLink{std::move(ends.first), std::make_shared<LmuIdentitySlot>(),
                                  std::make_shared<SessionRulesSlot>(),
                                  std::make_shared<core::async::Mutex<std::optional<ProducerBinding>>>()});
    }
    std::pair<BindingSender, BindingReceiver> ends;
    std::optional<IdentityLink> link;
    BindingReceiver& receiver() { return ends.second; }
};

TEST(BindingChannel, HoldsOneBindingAndTellsTheObserverWhenTheSourceGoes) {
    auto [sender, receiver] = binding_channel();
    EXPECT_TRUE(sender.offer(game(1)));
    EXPECT_FALSE(sender.offer(game(2)));  // full: dropped, the next frame offers again
    EXPECT_EQ(receiver.take(), game(1));
    EXPECT_FALSE(receiver.take());
    // Taking game(1) emptied the place, so an offer succeeds again; game(2) was dropped and does
    // not turn up later.
    EXPECT_TRUE(sender.offer(game(3)));
    {
        // Moving the sender into an inner scope destroys it at the closing brace while game(3) is
        // still waiting to be taken.
        BindingSender gone = std::move(sender);
    }
    EXPECT_FALSE(receiver.closed());  // what was sent is still taken first
    EXPECT_EQ(receiver.take(), game(3));
    EXPECT_TRUE(receiver.closed());

    // The other direction: once the receiving end is destroyed, an offer fails even though the
    // place is empty.
    auto [offering, observer] = binding_channel();
    { BindingReceiver ended = std::move(observer); }
    EXPECT_FALSE(offering.offer(game()));
}

TEST(SessionRulesLookup, UsesOnlyThisBindingsRulesWhileAtMostTenSecondsOld) {
    Linked linked;
    const core::MonotonicTime read_at{};
    const ProducerBinding bound = game();
    linked.link->rules->replace(SessionRulesStamp{bound, {1, 0}, read_at});
    ProducerBinding restarted = bound;
    // Same process id, other creation time: a game restarted under a reused id must not inherit
    // the rules read from the earlier process.
    restarted.process_creation_time += 1;

    const LmuSessionRules unknown{};
    // The age limit is inclusive. Exactly ten seconds still gives the stored rules, and one
    // nanosecond more gives the default value.
    EXPECT_EQ(lookup_session_rules(&*linked.link, &bound, read_at + 10s), (LmuSessionRules{1, 0}));
    EXPECT_EQ(lookup_session_rules(&*linked.link, &bound, read_at + 10s + 1ns), unknown);
    EXPECT_EQ(lookup_session_rules(&*linked.link, &restarted, read_at), unknown);
    EXPECT_EQ(lookup_session_rules(&*linked.link, nullptr, read_at), unknown);
    EXPECT_EQ(lookup_session_rules(nullptr, &bound, read_at), unknown);
    linked.link->rules->replace(std::nullopt);
    EXPECT_EQ(lookup_session_rules(&*linked.link, &bound, read_at), unknown);
}

class LmuIdentityResolution : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(registry, nullptr);
        // The slot holds what the observer would have stamped: the selected car and track as
        // registry indexes, tied to one binding and one time.
        linked.link->identity->replace(LmuIdentityStamp{bound, kCar, kTrack, observed_at});
    }

    // A frame of the player's own fresh copy that agrees with the selection.
    LmuIdentityFrame frame() const {
        LmuIdentityFrame f;
        // The frame keeps the address of the binding, so whatever it points to has to outlive the
        // call that resolves it.
        f.binding = &bound;
        f.fresh_copy = true;
        f.controller = 0;
        f.vehicle_name = vehicle;
        f.track_name = track().native_track_names.front();
        return f;
    }

    const RegistryCar& car() const { return registry->cars()[kCar]; }
    const RegistryTrack& track() const { return registry->tracks()[kTrack]; }

    // The expected result, with the variant left at its default. Track and layout keys both come
    // from the same registry track entry.
    SessionIdentityDto canonical() const {
        SessionIdentityDto identity;
        identity.car = IdentityPart::known("lmu:car:" + car().car_id);
        identity.track = IdentityPart::known("lmu:track:" + track().track_id);
        identity.layout = IdentityPart::known("lmu:layout:" + track().layout_id);
        return identity;
    }

    static constexpr std::size_t kCar = 1;
    static constexpr std::size_t kTrack = 2;
    // Members are initialised in the order they are declared, so the registry has to stay above
    // the vehicle name, which is cut from one of its file names.
    const LmuContentRegistry* registry = content_registry();
    Linked linked;
    const ProducerBinding bound = game();
    const core::MonotonicTime observed_at{std::chrono::hours(1)};
    // The shared memory names the vehicle file without its suffix.
    const std::string vehicle = registry->cars()[kCar].filename.substr(0, registry->cars()[kCar].filename.size() - 4);
};

TEST_F(LmuIdentityResolution, ResolvesAFreshAgreeingFrameOfTheSameBindingWithinTwoSeconds) {
    const SessionIdentityDto empty{};
    ProducerBinding restarted = bound;
    restarted.process_creation_time += 1;
    const std::string lower_suffix = vehicle + ".veh";
    struct Case {
        const char* name;
        std::function<void(LmuIdentityFrame&, core::MonotonicTime&)> change;
        bool resolves;
    };
    // Each case changes one thing in a frame that otherwise resolves, so a failure points at a
    // single rule. Times are given relative to the stamp.
    const std::vector<Case> cases = {
        {"as read", [](LmuIdentityFrame&, core::MonotonicTime&) {}, true},
        {"stamped exactly 2 s ago", [&](LmuIdentityFrame&, core::MonotonicTime& now) { now = observed_at + 2s; },
         true},
        {"stamped 2 s and 1 ns ago",
         [&](LmuIdentityFrame&, core::MonotonicTime& now) { now = observed_at + 2s + 1ns; }, false},
        {"driven by the AI", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.controller = 1; }, true},
        {"controller code -1", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.controller = -1; }, false},
        {"controller code 2", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.controller = 2; }, false},
        {"not a fresh copy", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.fresh_copy = false; }, false},
        {"restarted game, same process id",
         [&](LmuIdentityFrame& f, core::MonotonicTime&) { f.binding = &restarted; }, false},
        {"no binding", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.binding = nullptr; }, false},
        {"the full file name", [&](LmuIdentityFrame& f, core::MonotonicTime&) { f.vehicle_name = car().filename; },
         true},
        {"the suffix in lower case",
         [&](LmuIdentityFrame& f, core::MonotonicTime&) { f.vehicle_name = lower_suffix; }, false},
        {"no track name", [](LmuIdentityFrame& f, core::MonotonicTime&) { f.track_name.reset(); }, false},
    };
    for (const Case& c : cases) {
        LmuIdentityFrame f = frame();
        // One second after the stamp lies inside the two-second limit, so cases that leave the
        // time alone never fail because of age.
        core::MonotonicTime now = observed_at + 1s;
        c.change(f, now);
        EXPECT_EQ(resolve_lmu_identity(&*linked.link, f, now), c.resolves ? canonical() : empty) << c.name;
    }
    EXPECT_EQ(resolve_lmu_identity(nullptr, frame(), observed_at), empty);
    // Both results are what the frame gates accept as a Le Mans Ultimate identity.
    EXPECT_TRUE(is_canonical_identity(canonical(), true));
    EXPECT_TRUE(is_canonical_identity(empty, true));
}

TEST_F(LmuIdentityResolution, OffersTheBindingToTheObserverWithEveryFrame) {
    LmuIdentityFrame stale = frame();
    stale.fresh_copy = false;
    // The result is ignored: a frame that is not a fresh copy resolves to nothing, yet its binding
    // must still reach the observer.
    resolve_lmu_identity(&*linked.link, stale, observed_at);
    EXPECT_EQ(linked.receiver().take(), bound);
}

TEST_F(LmuIdentityResolution, LogsADisagreementOncePerBinding) {
    test::LogCapture log("warn");
    LmuIdentityFrame other_track = frame();
    other_track.track_name = "Nowhere Raceway";
    const core::MonotonicTime now = observed_at + 1s;
    // The same disagreeing frame is resolved twice; both calls return an empty identity, but the
    // guard remembers the binding and the line appears once.
    EXPECT_EQ(resolve_lmu_identity(&*linked.link, other_track, now), SessionIdentityDto{});
    EXPECT_EQ(resolve_lmu_identity(&*linked.link, other_track, now), SessionIdentityDto{});
    const std::string line = "shared memory disagrees with the selected content reason=track_name car=" + car().car_id;
    EXPECT_EQ(log.count(line), 1u);

    // Held elsewhere: no line, and the next binding is still logged once free.
    const ProducerBinding next = game(1);
    // The stamp moves to the new binding together with the frame, so that only the track name
    // disagrees and not the binding.
    linked.link->identity->replace(LmuIdentityStamp{next, kCar, kTrack, observed_at});
    other_track.binding = &next;
    {
        // The guard is held by this same thread, so the call has to give up on the lock instead of
        // waiting, or the test would hang.
        auto held = linked.link->mismatch_guard->lock();
        resolve_lmu_identity(&*linked.link, other_track, now);
    }
    EXPECT_EQ(log.count("shared memory disagrees"), 1u);
    // Now both names disagree, which gives a reason of its own. Its single line shows that the
    // attempt under the held lock did not mark the binding as logged.
    other_track.vehicle_name = "ANOTHER_CAR";
    resolve_lmu_identity(&*linked.link, other_track, now);
    EXPECT_EQ(log.count("reason=vehicle_file_and_track_name"), 1u);
}

TEST_F(LmuIdentityResolution, AdmitsOnlyRegisteredKeysWithoutAVariant) {
    test::LogCapture log("error");
    const SessionIdentityDto empty{};
    EXPECT_EQ(admit_lmu_identity(canonical()), canonical());

    SessionIdentityDto with_variant = canonical();
    // The other three keys are registered, so the variant alone makes the whole identity come back
    // empty.
    with_variant.variant = IdentityPart::known("lmu:variant:x");
    EXPECT_EQ(admit_lmu_identity(with_variant), empty);

    SessionIdentityDto no_prefix = canonical();
    no_prefix.layout = IdentityPart::known(track().layout_id);
    EXPECT_EQ(admit_lmu_identity(no_prefix), empty);
    SessionIdentityDto missing = canonical();
    missing.track = IdentityPart::unknown(IdentityUnknownReason::not_mapped);
    EXPECT_EQ(admit_lmu_identity(missing), empty);
    // The refusals so far came from the form of the identity and are silent. Only a well-formed
    // key that the registry does not hold is logged as missing content.
    EXPECT_FALSE(log.contains("content missing"));

    SessionIdentityDto unknown = canonical();
    unknown.layout = IdentityPart::known("lmu:layout:NOT_A_LAYOUT_OF_OURS");
    EXPECT_EQ(admit_lmu_identity(unknown), empty);
    EXPECT_TRUE(log.contains("LMU content missing from the reviewed registry car=" + car().car_id));
}

}  // namespace
}  // namespace zv::live::lmu
