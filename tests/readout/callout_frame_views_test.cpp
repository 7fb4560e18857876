// The call-out views whose claims rest on the live frame: the telemetry
// acknowledgement, the timing gate, a scheduled item and the pit speed
// threshold, published from a status and its frame and checked against later
// ones.

#include "readout/callout_views.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "callout_frame_fixture.hpp"
#include "readout/scene/callout_kind.hpp"

namespace zv::readout {
namespace callout_frame_views_test {

using callout_fixtures::LivePair;
using std::chrono::milliseconds;

// Publishes call-out views from a good status and frame, then checks them against later or broken
// ones. The small builders turn a LivePair into a published view, or into nothing when the record
// is refused. current_after() joins the steps: publish, advance the pair, apply the change, ask
// is_current(). Tests that check one view several times keep their own registry, and there the
// order matters, since a failed claim expires the view for good.
const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(2);

// The first deadline, 4 s by default, falls before the 5 s of the delivery, so the deadline check
// further down tests the view's own window.
ViewDeadlines lasting(milliseconds first = milliseconds(4000)) {
    return callout_fixtures::view_window(t0, first, std::chrono::seconds(120));
}

std::shared_ptr<const CalloutDelivery> delivery() { return callout_fixtures::delivery_until(t0 + std::chrono::seconds(5)); }

struct Breakage {
    std::string name;
    std::function<void(LivePair&)> apply;
};

// What breaks every frame-based claim: the frame no longer the status's own,
// read badly, or its telemetry old.
std::vector<Breakage> frame_gate_breakages() {
    // Some entries break the frame and others the status, because the gate needs the two to agree:
    // raising the status generation alone makes an untouched frame belong to another attachment.
    return {
        {"another session", [](LivePair& p) { p.frame.session_num = 3; }},
        {"another identity", [](LivePair& p) { p.frame.identity->car = live::IdentityPart::known("iracing:car:1"); }},
        {"another attachment", [](LivePair& p) { p.status.generation += 1; }},
        {"continuity lost", [](LivePair& p) { p.frame.continuity_unknown = true; }},
        {"incoherent status", [](LivePair& p) { p.status.quality.coherence = live::GuardState::unknown; }},
        {"telemetry 200 ms old", [](LivePair& p) { p.status.freshness->telemetry.age_ms = 200; }},
        {"telemetry expired", [](LivePair& p) { p.status.freshness->telemetry.expired = true; }},
        {"not live", [](LivePair& p) { p.status.state.kind = live::LiveStateKind::stale; }},
    };
}

// Publishes the view, breaks the pair, and says whether the view is still current.
using Publish = std::function<std::optional<PublishedView>(const LivePair&)>;

// Also false when nothing could be published, so a false result shows that a change matters where
// the same publisher is seen to return true without it. The change runs after advance(), which
// lets it overwrite what the new sample brought.
bool current_after(const Publish& publish, const std::function<void(LivePair&)>& change,
                   core::MonotonicTime at = t0 + milliseconds(10)) {
    LivePair pair;
    auto view = publish(pair);
    if (!view) return false;
    CalloutViewRegistry registry;
    registry.publish("v", std::move(*view));
    pair.advance();
    change(pair);
    return is_current(registry.lookup("v"), ViewEvidence{&pair.status, nullptr, nullptr, &pair.frame}, at);
}

std::optional<PublishedView> ack_view(const LivePair& p, bool hold = false, bool standstill = false) {
    auto record = acknowledgement_record(p.status, p.frame, lasting(), hold, standstill);
    if (!record) return std::nullopt;
    return publish_view(*record, delivery());
}

std::optional<PublishedView> gate_view(const LivePair& p) {
    auto record = timing_gate_record(p.status, p.frame, lasting(), "Up to P3.");
    if (!record) return std::nullopt;
    return publish_view(*record, delivery());
}

// The item's timing view, tick, session time and stamp come from the same frame it is published
// with. The token is shared with the caller, who can invalidate it after publishing.
std::optional<PublishedView> due_view(const LivePair& p, live::TokenRef token) {
    const auto view = live::build_timing_view(live::SimulatorKind::iracing, p.frame);
    if (!view) return std::nullopt;
    live::DueItem item{std::move(token), *view, live::SessionKey{901, 2}, p.frame.tick, *p.frame.session_time,
                       p.frame.published_stamp_us};
    auto record = due_item_record(p.status, p.frame, item, lasting(), "Ten minutes to go.");
    if (!record) return std::nullopt;
    return publish_view(*record, delivery());
}

std::optional<PublishedView> speeding_view(const LivePair& p) {
    auto record = threshold_record(p.status, p.frame, lasting(), 22.0);
    if (!record) return std::nullopt;
    return publish_view(*record, delivery());
}

// An index into callout_ids. The reference change test asserts the name at this position, so a
// reordered table fails there.
constexpr std::uint8_t kReferenceChanged = 58;

std::optional<PublishedView> reference_view(const LivePair& p, std::size_t slot = kNoCapabilitySlot) {
    auto record = callout_evidence_record(p.status, p.frame, lasting(), kReferenceChanged, slot);
    if (!record) return std::nullopt;
    return publish_view(*record, delivery());
}

TEST(FrameViews, EveryKindHoldsOnALaterSampleAndFailsTheFrameGate) {
    const auto token = std::make_shared<live::ValidityToken>();
    const std::vector<std::pair<std::string, Publish>> kinds{
        {"acknowledgement", [](const LivePair& p) { return ack_view(p); }},
        {"timing gate", gate_view},
        {"due item", [&](const LivePair& p) { return due_view(p, token); }},
        {"threshold", speeding_view},
        {"reference change", [](const LivePair& p) { return reference_view(p); }},
    };
    for (const auto& [kind, publish] : kinds) {
        EXPECT_TRUE(current_after(publish, [](LivePair&) {})) << kind;
        // The window includes its start and excludes its end: exactly 4000 ms is already too late,
        // and 1 ms before t0 is too early.
        EXPECT_FALSE(current_after(publish, [](LivePair&) {}, t0 + milliseconds(4000))) << kind << ": deadline";
        EXPECT_FALSE(current_after(publish, [](LivePair&) {}, t0 - milliseconds(1))) << kind << ": before its start";
        for (const Breakage& b : frame_gate_breakages()) EXPECT_FALSE(current_after(publish, b.apply)) << kind << ": " << b.name;
        // Goes back further than advance() went forward: tick 100 + 1 - 2 is 99, and stamp
        // 5,000,000 + 50,000 - 100,000 is 4,950,000, both before the published sample.
        EXPECT_FALSE(current_after(publish, [](LivePair& p) {
            p.frame.tick -= 2;
            p.frame.published_stamp_us -= 100'000;
        })) << kind << ": an older sample";
    }
}

TEST(FrameViews, AFailedClaimExpiresTheViewButUnreadEvidenceDoesNot) {
    LivePair pair;
    CalloutViewRegistry registry;
    registry.publish("v", *gate_view(pair));
    // The lookup shares the view's cell, so this one result shows the expiry that a later check
    // causes. The pair is not advanced: the very sample the view was published from also counts.
    const ViewLookup view = registry.lookup("v");
    const core::MonotonicTime at = t0 + milliseconds(5);
    EXPECT_FALSE(is_current(view, ViewEvidence{&pair.status, nullptr, nullptr, nullptr}, at)) << "no frame read";
    EXPECT_TRUE(is_current(view, ViewEvidence{&pair.status, nullptr, nullptr, &pair.frame}, at));

    LivePair pitting = pair;
    pitting.frame.on_pit_road = true;
    EXPECT_FALSE(is_current(view, ViewEvidence{&pitting.status, nullptr, nullptr, &pitting.frame}, at));
    EXPECT_FALSE(is_current(view, ViewEvidence{&pair.status, nullptr, nullptr, &pair.frame}, at))
        << "the failed check expired it for good";
    const auto* cell = std::get_if<std::shared_ptr<ViewCell<TimingGateViewRecord>>>(&view.record);
    ASSERT_TRUE(cell);
    EXPECT_FALSE((*cell)->record.deadlines.active) << "the scheduler sees it is no longer active";
}

TEST(FrameViews, TheClaimsOfEachKind) {
    // The acknowledgement: a held one waits, a standstill one needs the car at rest.
    EXPECT_FALSE(current_after([](const LivePair& p) { return ack_view(p, true); }, [](LivePair&) {}));
    // Stops a copy before publishing, while the pair that current_after() checks keeps its 40 m/s.
    // An empty change therefore already means a rolling car, and the view holds once the change
    // sets speed 0.
    const Publish at_rest = [](const LivePair& p) {
        LivePair still = p;
        still.frame.speed = live::ChannelCheck::valid_f32(0.0f);
        return ack_view(still, false, true);
    };
    // Makes sure the record was accepted, so the false result that follows comes from the moving
    // car.
    EXPECT_FALSE(at_rest(LivePair{}) == std::nullopt);
    EXPECT_FALSE(current_after(at_rest, [](LivePair&) {})) << "rolling again";
    EXPECT_TRUE(current_after(at_rest, [](LivePair& p) { p.frame.speed = live::ChannelCheck::valid_f32(0.0f); }));
    EXPECT_FALSE(current_after([](const LivePair& p) { return ack_view(p); },
                               [](LivePair& p) { p.status.freshness->scoring.age_ms = 250; }))
        << "scoring too old";

    // The timing gate: the same slot of the same context, on track and timed.
    EXPECT_FALSE(current_after(gate_view, [](LivePair& p) { p.frame.context_id = 2; }));
    EXPECT_FALSE(current_after(gate_view, [](LivePair& p) { p.frame.scoring_slot = live::ScoringSlot{5, 5, 5}; }));
    // 120.5 + 0.05 - 1.0 gives 119.55, earlier than the 120.5 at which the view was published.
    EXPECT_FALSE(current_after(gate_view, [](LivePair& p) {
        *p.frame.session_time -= 1.0;
        p.frame.frame_clock = *p.frame.session_time;
    })) << "the clock went back";

    // The scheduled item: only while its token is alive.
    const auto token = std::make_shared<live::ValidityToken>();
    const Publish due = [&](const LivePair& p) { return due_view(p, token); };
    EXPECT_TRUE(current_after(due, [](LivePair&) {}));
    // The token stays invalid afterwards, so this check comes last among those that use it.
    EXPECT_FALSE(current_after(due, [&](LivePair&) { token->invalidate(); }));

    // The speed threshold: above it is current, at it or below is not.
    EXPECT_FALSE(current_after(speeding_view, [](LivePair& p) { p.frame.speed = live::ChannelCheck::valid_f32(22.0f); }))
        << "exactly at the threshold";
    LivePair slow;
    slow.frame.speed = live::ChannelCheck::valid_f32(10.0f);
    EXPECT_FALSE(threshold_record(slow.status, slow.frame, lasting(), 22.2)) << "nothing to warn of";
}

TEST(FrameViews, TheReferenceChangeRestsOnTheFramesOwnView) {
    ASSERT_EQ(callout_ids[kReferenceChanged], "REFERENCE_CHANGED");
    const LivePair pair;
    EXPECT_FALSE(callout_evidence_record(pair.status, pair.frame, lasting(), 45, kNoCapabilitySlot))
        << "no other call-out's evidence is derived from the frame";
    EXPECT_FALSE(reference_view(pair, 3)) << "no capability entry 3 in this frame";

    // A frame whose capability entry 3 is vouched for by a token.
    const auto token = std::make_shared<live::ValidityToken>();
    // Works on a copy of the block, since copied pairs share it; otherwise the entry would appear
    // in frames meant to lack it.
    const auto with_entry = [&](LivePair& p) {
        auto block = std::make_shared<live::PerCarBlock>(*p.frame.per_car);
        block->capability_tokens[3] = token;
        p.frame.per_car = block;
    };
    // Puts the entry into a copy for publishing, so the pair being checked has none unless the
    // change adds it. That is why an empty change stands for a vanished entry.
    const Publish entry_view = [&](const LivePair& p) {
        LivePair vouched = p;
        with_entry(vouched);
        return reference_view(vouched, 3);
    };
    EXPECT_TRUE(current_after(entry_view, with_entry));
    EXPECT_FALSE(current_after(entry_view, [](LivePair&) {})) << "the entry is gone from the frame";
    // The replacement token is alive too, so the view must rest on the very token it was published
    // with and not on slot 3 being filled.
    EXPECT_FALSE(current_after(entry_view, [&](LivePair& p) {
        with_entry(p);
        auto block = std::make_shared<live::PerCarBlock>(*p.frame.per_car);
        block->capability_tokens[3] = std::make_shared<live::ValidityToken>();
        p.frame.per_car = block;
    })) << "another entry in its place";
    // The right token sits in slot 3 again but no longer holds. This is its last use; the check
    // that follows publishes without a slot.
    EXPECT_FALSE(current_after(entry_view, [&](LivePair& p) {
        with_entry(p);
        token->invalidate();
    })) << "the entry stopped holding";
    EXPECT_FALSE(current_after([](const LivePair& p) { return reference_view(p); },
                               [](LivePair& p) { p.frame.on_pit_road = true; }))
        << "the frame's view changed";
}

TEST(FrameViews, TheThresholdStatusAndLeMansUltimate) {
    LivePair pair;
    CalloutViewRegistry registry;
    registry.publish("v", *speeding_view(pair));
    const core::MonotonicTime at = t0 + milliseconds(5);
    // Speeds of 40, 20 and no reading against the threshold of 22 give three separate answers, so
    // a missing speed is not taken for a slow car.
    const auto status_with = [&](const LivePair& p) {
        return threshold_status(registry.lookup("v"), ViewEvidence{&p.status, nullptr, nullptr, &p.frame}, at);
    };
    EXPECT_EQ(status_with(pair), kThresholdAbove);
    LivePair slowed = pair;
    slowed.frame.speed = live::ChannelCheck::valid_f32(20.0f);
    EXPECT_EQ(status_with(slowed), kThresholdBelow);
    LivePair unread = pair;
    unread.frame.speed = live::ChannelCheck::invalid(live::ChannelIssue::not_published);
    EXPECT_EQ(status_with(unread), kThresholdUnknown) << "no speed reading, no comparison";

    // Le Mans Ultimate publishes no timing gate and no pit speed warning.
    LivePair lmu;
    lmu.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    lmu.frame.source = std::make_shared<const live::FrameSource>(
        live::FrameSource{live::SimulatorKind::lmu, live::AdapterKind::lmu_reviewed, {}});
    lmu.frame.identity = lmu.status.session->identity;
    lmu.frame.adapter = lmu.status.session->adapter;
    // Shows that the switched status, source, identity and adapter still belong together. The
    // refusals below then come from the simulator and not from a mismatched pair; the speed of 40
    // is still above 22.2.
    ASSERT_TRUE(view_frame_key(lmu.status, lmu.frame));
    EXPECT_FALSE(timing_gate_record(lmu.status, lmu.frame, lasting(), "Up to P3."));
    EXPECT_FALSE(threshold_record(lmu.status, lmu.frame, lasting(), 22.2));
}

TEST(FrameViews, AScheduledClaimMustBeSpokenBeforeItsDeadline) {
    LivePair pair;
    CalloutViewRegistry registry;
    // The 56 characters count as roughly 4 s of speech. With a first deadline of 5000 ms, a start
    // at 1000 ms leaves 4000 ms and fits; at 1100 ms the remaining 3900 ms are too few.
    auto record = timing_gate_record(pair.status, pair.frame, lasting(milliseconds(5000)), std::string(56, 'x'));
    ASSERT_TRUE(record);
    registry.publish("v", publish_view(*record, delivery()));
    const ViewEvidence evidence{&pair.status, nullptr, nullptr, &pair.frame};
    EXPECT_TRUE(is_current_for_speech(registry.lookup("v"), evidence, {}, t0 + milliseconds(1000)))
        << "4 s of speech fit in the 4 s left";
    EXPECT_FALSE(is_current_for_speech(registry.lookup("v"), evidence, {}, t0 + milliseconds(1100)));
    // Failing the speech check for lack of time does not expire the view, unlike a failed claim
    // about the frame.
    EXPECT_TRUE(is_current(registry.lookup("v"), evidence, t0 + milliseconds(1100))) << "still true, only too late to speak";
}

}  // namespace callout_frame_views_test
}  // namespace zv::readout
