/*
 * Checks the gates that decide whether a live frame may be used for timing, state and
 * capabilities, and the keys and views that tell whether an earlier result still fits a frame.
 * Nearly all tests start from a clean iRacing frame that passes, change one thing and name the
 * case when the answer is wrong. Frames are copied freely here, but copies share their per-car
 * block and source through pointers. Changes to those therefore go through block_of and
 * with_source, which give the frame an object of its own first.
 */
#include "live/gates.hpp"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "live/per_car_codes.hpp"

namespace zv::live {
namespace {

using testing::clean_iracing_frame;
using testing::kStampUs;

// The refusal code, or 0 when the gate passed.
std::uint8_t refusal(const LiveFrame& f) {
    // The two zeros would only fill value_a and value_b of the record, which is dropped here.
    const auto result = evaluate_timing_gate(f, SimulatorKind::iracing, 0, 0);
    return result ? 0 : result.error();
}

struct Mutation {
    std::string name;
    std::function<void(LiveFrame&)> apply;
};

// Gives the frame its own copy of the per-car block and returns that copy for writing; otherwise
// the change would show in other frames sharing the block. The frame must have a block. Each call
// makes a new copy, so a reference from an earlier call no longer reaches the frame and may be
// left dangling.
PerCarBlock& block_of(LiveFrame& f) {
    auto copy = std::make_shared<PerCarBlock>(*f.per_car);
    f.per_car = copy;
    return *copy;
}

LiveFrame with_source(LiveFrame f, SimulatorKind simulator, AdapterKind kind) {
    // The source is shared and const, so it is replaced as a whole. The frame's adapter stays as
    // it was, and a test that needs an adapter of the other simulator has to set it itself.
    f.source = std::make_shared<const FrameSource>(FrameSource{simulator, kind, {}});
    return f;
}

TEST(PerCarCodes, ComeFromABlockThatVouchesForTheFrame) {
    struct Case {
        std::string name;
        std::function<void(LiveFrame&)> apply;
        std::uint8_t lap_code;
        std::uint8_t timing_code;
    };
    // The two codes are decided apart from each other. The lap code is the block's own status
    // while the block belongs to the frame, 5 or 6 here, and a low code otherwise: 0 without a
    // block, 1 for a block or adapter copy that does not fit. Differing key bytes turn the timing
    // code from 3 to 6 but leave the lap code at 5.
    const std::vector<Case> cases{
        {"clean", [](LiveFrame&) {}, 5, 3},
        {"armed", [](LiveFrame& f) { block_of(f).status_code = 6; }, 6, 3},
        {"unsupported adapter", [](LiveFrame& f) { f.adapter.qualification = AdapterQualification::unsupported; },
         3, 6},
        {"no block", [](LiveFrame& f) { f.per_car.reset(); }, 0, 6},
        {"stale block", [](LiveFrame& f) { block_of(f).stale = true; }, 1, 6},
        {"block of another publication", [](LiveFrame& f) { block_of(f).stamp_us = kStampUs - 1; }, 1, 6},
        {"stale copy", [](LiveFrame& f) { block_of(f).adapter_copy->stale = true; }, 1, 6},
        {"copy of another adapter", [](LiveFrame& f) { block_of(f).adapter_copy->adapter.simulator_build = "1"; },
         1, 6},
        {"copy for the other simulator",
         [](LiveFrame& f) { block_of(f).adapter_copy->simulator = SimulatorKind::lmu; }, 1, 6},
        {"key bytes differ", [](LiveFrame& f) { block_of(f).key_bytes[2] = 9; }, 5, 6},
    };
    for (const Case& c : cases) {
        LiveFrame f = clean_iracing_frame();
        c.apply(f);
        EXPECT_EQ(evaluate_competition_gate(f), c.lap_code) << c.name;
        EXPECT_EQ(reviewed_frame_status_byte(f), c.timing_code) << c.name;
    }
    LiveFrame lmu = with_source(clean_iracing_frame(), SimulatorKind::lmu, AdapterKind::lmu_reviewed);
    // with_source changed only the source, so the adapter has to be set to an LMU one too. The
    // per-car block still says 5, yet the answer is 4.
    lmu.adapter = AdapterDto{"lmu-native-sdk-v1", "lmu-sdk-f8401431-pack4-324820", {}, {}};
    EXPECT_EQ(evaluate_competition_gate(lmu), 4);
}

// Each of these alone takes a clean frame out of timing.
const std::vector<Mutation>& timing_breakers() {
    // The negative clock case sets session time and frame clock to the same -1.0, so that it
    // cannot fail merely because the two differ. The unknown timing code comes from a key byte
    // that no longer agrees with the adapter copy in the block.
    static const std::vector<Mutation> list{
        {"limited coherence", [](LiveFrame& f) { f.coherence = GuardState::limited; }},
        {"continuity unknown", [](LiveFrame& f) { f.continuity_unknown = true; }},
        {"replay unknown", [](LiveFrame& f) { f.replay_unknown = true; }},
        {"replay playing", [](LiveFrame& f) { f.replay_playing = true; }},
        {"on-track signal only usable", [](LiveFrame& f) { f.on_track_tag = SignalTag::usable; }},
        {"off track", [](LiveFrame& f) { f.on_track = false; }},
        {"on pit road", [](LiveFrame& f) { f.on_pit_road = true; }},
        {"pit road unknown", [](LiveFrame& f) { f.pit_road_tag = SignalTag::unknown; }},
        {"clock differs from session time", [](LiveFrame& f) { f.frame_clock = 120.0; }},
        {"session time absent", [](LiveFrame& f) { f.session_time.reset(); }},
        {"session time check derived",
         [](LiveFrame& f) { f.session_time_check = ChannelCheck::derived_f32(120.5f); }},
        {"negative clock", [](LiveFrame& f) { f.frame_clock = f.session_time.emplace(-1.0); }},
        {"lap code armed", [](LiveFrame& f) { block_of(f).status_code = 6; }},
        {"timing code unknown", [](LiveFrame& f) { block_of(f).key_bytes[0] = 0; }},
        {"lmu frame", [](LiveFrame& f) { f = with_source(f, SimulatorKind::lmu, AdapterKind::iracing_reviewed); }},
        {"named adapter kind",
         [](LiveFrame& f) { f = with_source(f, SimulatorKind::iracing, AdapterKind::named); }},
    };
    return list;
}

TEST(FrameGates, TimingReadyNeedsEveryCondition) {
    // Stops at once if the clean frame is not ready, since then each breaker below would seem to
    // work.
    ASSERT_TRUE(frame_timing_ready(clean_iracing_frame()));
    for (const Mutation& m : timing_breakers()) {
        LiveFrame f = clean_iracing_frame();
        m.apply(f);
        EXPECT_FALSE(frame_timing_ready(f)) << m.name;
    }
    LiveFrame in_pit_bit = clean_iracing_frame();
    // Sets the pit bit and, by replacing the whole value, also clears the on-track bit 0x2 of the
    // clean frame.
    block_of(in_pit_bit).player_row_bits = 0x1;
    EXPECT_FALSE(frame_timing_ready(in_pit_bit));
    // An undecided adapter kind only needs the timing code below 4.
    LiveFrame undecided = with_source(clean_iracing_frame(), SimulatorKind::iracing, AdapterKind::undecided_a);
    // The clean block has timing code 3; the lower 2 has to pass as well.
    block_of(undecided).adapter_copy->timing_code = 2;
    EXPECT_TRUE(frame_timing_ready(undecided));
}

TEST(FrameGates, SessionCleanAcceptsPitRoadButNotAnUncleanClock) {
    LiveFrame f = clean_iracing_frame();
    // The same change takes a frame out of timing, so this is where the two gates part.
    f.on_pit_road = true;
    EXPECT_TRUE(frame_session_clean(f));
    // With tag 4 the clock passes with 1, 2 and 0; a zero second number, a third number other than
    // zero or an infinite first one each spoil it. Tag 3 is refused here, although the state gate
    // lets it through.
    const std::vector<std::pair<ClockState, bool>> clocks{
        {{4, 1.0, 2.0, 0.0}, true},  {{4, 1.0, 0.0, 0.0}, false},
        {{4, 1.0, 2.0, 0.5}, false}, {{4, std::numeric_limits<double>::infinity(), 2.0, 0.0}, false},
        {{3, 0.0, 0.0, 0.0}, false},
    };
    for (const auto& [clock, clean] : clocks) {
        // The whole clock state is replaced each time, so nothing is left from the previous row.
        f.clock_state = clock;
        EXPECT_EQ(frame_session_clean(f), clean) << clock.tag << " " << clock.a << " " << clock.b << " " << clock.c;
    }
}

TEST(TimingGate, FillsTheRecordOrSaysWhy) {
    const auto passed = evaluate_timing_gate(clean_iracing_frame(), SimulatorKind::iracing, 11, 12);
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->laps_completed, 5u);
    EXPECT_FALSE(passed->armed);
    EXPECT_TRUE(passed->on_track);
    EXPECT_EQ(passed->slot, 4);
    // 11 and 12 differ so that swapped values would be noticed.
    EXPECT_EQ(passed->value_a, 11u);
    EXPECT_EQ(passed->value_b, 12u);
    EXPECT_EQ(passed->published_stamp_us, kStampUs);

    LiveFrame armed_bit = clean_iracing_frame();
    // Replaces the on-track bit with the armed bit while the block's status stays 5. The gate
    // still passes, and armed and on_track in the record follow these bits, not the status.
    block_of(armed_bit).player_row_bits = 0x10;
    const auto armed = evaluate_timing_gate(armed_bit, SimulatorKind::iracing, 0, 0);
    ASSERT_TRUE(armed.has_value());
    EXPECT_TRUE(armed->armed);
    EXPECT_FALSE(armed->on_track);

    // Lap codes other than on track and armed: below 4 gives 3, else the code minus 4.
    for (const auto& [status, failure] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 3}, {7, 3}, {9, 5}}) {
        LiveFrame f = clean_iracing_frame();
        // 7 gives 7 - 4 = 3 and 9 gives 9 - 4 = 5, while 0 is below 4 and gets the fixed 3.
        block_of(f).status_code = status;
        EXPECT_EQ(refusal(f), failure) << int{status};
    }

    // These all end in the same general code, unlike the lap codes above. An undecided adapter
    // kind is refused here although frame_timing_ready accepts it. The echo has to name the same
    // car as the identity, the slot tables have to agree, and class positions 0 and 65 are both
    // out of range.
    const std::vector<Mutation> refusals{
        {"expected the other source", [](LiveFrame& f) { f = with_source(f, SimulatorKind::lmu, AdapterKind::iracing_reviewed); }},
        {"undecided adapter kind",
         [](LiveFrame& f) { f = with_source(f, SimulatorKind::iracing, AdapterKind::undecided_a); }},
        {"no unique id", [](LiveFrame& f) { f.session_unique_id.reset(); }},
        {"negative session number", [](LiveFrame& f) { f.session_num = -1; }},
        {"no echo", [](LiveFrame& f) { f.identity_echo.reset(); }},
        {"echo of another car", [](LiveFrame& f) { f.identity_echo = "iracing:car:78"; }},
        {"slot copy absent", [](LiveFrame& f) { f.scoring_slot.copy.reset(); }},
        {"slot tables disagree", [](LiveFrame& f) { f.scoring_slot.secondary = 5; }},
        {"no track key", [](LiveFrame& f) { f.identity->track = IdentityPart::unknown({}); }},
        {"identity with a layout", [](LiveFrame& f) { f.identity->layout = IdentityPart::known("x"); }},
        {"class position 65", [](LiveFrame& f) { f.class_position = ChannelCheck::valid_u32(65); }},
        {"class position 0", [](LiveFrame& f) { f.class_position = ChannelCheck::valid_u32(0); }},
        {"laps completed invalid", [](LiveFrame& f) { f.laps_completed = ChannelCheck{}; }},
        {"on pit road", [](LiveFrame& f) { f.on_pit_road = true; }},
        {"no player row", [](LiveFrame& f) { block_of(f).player_row_present = false; }},
    };
    for (const Mutation& m : refusals) {
        LiveFrame f = clean_iracing_frame();
        m.apply(f);
        EXPECT_EQ(refusal(f), kTimingGateNotReady) << m.name;
    }
}

TEST(StateTristate, DecidesOnlyFreshCleanSamples) {
    struct Case {
        std::string name;
        std::function<void(LiveFrame&)> apply;
        std::uint8_t expected;
    };
    // The answer is 0 for moving, 1 for stopped and 2 for undecided. A sample's age is publication
    // stamp minus read stamp and must stay below 200,000 us, so 199,999 still counts. A read stamp
    // after publication gives no age at all; in unsigned arithmetic the difference would wrap.
    // Being off track leaves a stopped car decided but makes a moving one undecided.
    const std::vector<Case> cases{
        {"moving", [](LiveFrame&) {}, 0},
        {"199,999 us old", [](LiveFrame& f) { f.read_stamp_us = kStampUs - 199'999; }, 0},
        {"200,000 us old", [](LiveFrame& f) { f.read_stamp_us = kStampUs - 200'000; }, 2},
        {"read after publication", [](LiveFrame& f) { f.read_stamp_us = kStampUs + 1; }, 2},
        {"no read stamp", [](LiveFrame& f) { f.read_stamp_us.reset(); }, 2},
        {"stopped", [](LiveFrame& f) { f.speed = ChannelCheck::valid_f32(0.0f); }, 1},
        {"stopped off track", [](LiveFrame& f) { f.speed = ChannelCheck::valid_f32(0.0f), f.on_track = false; }, 1},
        {"moving off track", [](LiveFrame& f) { f.on_track = false; }, 2},
        {"reversing", [](LiveFrame& f) { f.speed = ChannelCheck::valid_f32(-1.0f); }, 2},
        {"speed invalid", [](LiveFrame& f) { f.speed = ChannelCheck{}; }, 2},
        {"negative slot copy", [](LiveFrame& f) { f.scoring_slot.copy = -1; }, 2},
        {"clock tag 2", [](LiveFrame& f) { f.clock_state.tag = 2; }, 2},
        {"clock tag 3 is fine here", [](LiveFrame& f) { f.clock_state.tag = 3; }, 0},
        {"no car key", [](LiveFrame& f) { f.identity->car = IdentityPart::unknown({}); }, 2},
        {"timing code unknown", [](LiveFrame& f) { block_of(f).key_bytes[0] = 0; }, 2},
        {"adapter kind 5", [](LiveFrame& f) { f = with_source(f, SimulatorKind::iracing, AdapterKind::named); }, 2},
    };
    for (const Case& c : cases) {
        LiveFrame f = clean_iracing_frame();
        c.apply(f);
        EXPECT_EQ(frame_state_tristate(f), c.expected) << c.name;
    }
}

TEST(CapabilityTable, ReadsTheCurrentBlockAndTheSignals) {
    LiveFrame f = clean_iracing_frame();
    PerCarBlock& block = block_of(f);
    // With all bits set, entries 0, 6 and 17 show exactly which bits each of them lets through.
    block.player_row_bits = 0xFFFFFFFF;
    block.second_row = 42;
    block.pit_value = 9;
    f.car_left_right_missing = false;
    f.car_left_right = 3;
    f.track_surface_missing = false;
    f.track_surface = 4;

    CapabilityTable table = build_capability_table(f);
    EXPECT_EQ(table[0], (CapabilityEntry{true, 0xE000C604}));
    EXPECT_EQ(table[6], (CapabilityEntry{true, 0xC10C}));
    EXPECT_EQ(table[17], (CapabilityEntry{true, 0x1}));
    EXPECT_EQ(table[7], (CapabilityEntry{true, 3}));
    EXPECT_FALSE(table[8].available);  // not on pit road
    EXPECT_EQ(table[18], (CapabilityEntry{true, 42}));
    // Entries 19 and 20 are available while the car moves on track and are gone once it stands on
    // pit road below.
    EXPECT_EQ(table[19], (CapabilityEntry{true, 1}));
    EXPECT_EQ(table[20], (CapabilityEntry{true, 1}));

    f.on_pit_road = true;
    f.speed = ChannelCheck::valid_f32(0.0f);
    table = build_capability_table(f);
    // Entries 8 and 9 both carry the block's pit_value once the car is stationary on pit road.
    EXPECT_EQ(table[8], (CapabilityEntry{true, 9}));
    EXPECT_EQ(table[9], (CapabilityEntry{true, 9}));
    EXPECT_FALSE(table[19].available);
    EXPECT_FALSE(table[20].available);

    // From here on the frame has a newer copy of the block, so the reference taken above must not
    // be used any more.
    block_of(f).pit_flag = true;
    EXPECT_FALSE(build_capability_table(f)[8].available);

    // A block of another publication is not current: only the frame's own signals remain.
    block_of(f).stamp_us = kStampUs + 1;
    table = build_capability_table(f);
    EXPECT_FALSE(table[0].available);
    EXPECT_FALSE(table[18].available);
    EXPECT_TRUE(table[7].available);

    // Starts over from a clean frame, because pit road, zero speed and the foreign stamp set above
    // could each hide the effect of the lap fraction. At 0.25 entry 20 was available; a fraction
    // of exactly 1.0 takes it away.
    f = clean_iracing_frame();
    f.track_surface_missing = false;
    f.track_surface = 4;
    f.lap_fraction = ChannelCheck::valid_f32(1.0f);
    EXPECT_FALSE(build_capability_table(f)[20].available);
}

TEST(CachedFrameKey, MatchesOnlyTheSameBlockAndStamp) {
    LiveFrame f = clean_iracing_frame();
    // The clean frame has no scoring block, and without one a key matches nothing, as the end of
    // this test shows.
    f.scoring_block = std::make_shared<const ScoringBlock>();
    const CachedFrameKey key = cached_frame_key_of(f);
    EXPECT_TRUE(cached_frame_key_matches(key, f));

    // The block is compared by identity, so a new block with equal contents is still a miss.
    const std::vector<Mutation> misses{
        {"equal block, not the same", [](LiveFrame& g) { g.scoring_block = std::make_shared<const ScoringBlock>(); }},
        {"no block", [](LiveFrame& g) { g.scoring_block.reset(); }},
        {"stamp", [](LiveFrame& g) { g.published_stamp_us += 1; }},
        {"tick", [](LiveFrame& g) { g.tick += 1; }},
        {"session time absent", [](LiveFrame& g) { g.session_time.reset(); }},
        {"adapter", [](LiveFrame& g) { g.adapter.simulator_build = "7"; }},
    };
    for (const Mutation& m : misses) {
        LiveFrame g = f;
        m.apply(g);
        EXPECT_FALSE(cached_frame_key_matches(key, g)) << m.name;
    }
    // NaN is not equal to itself, so a key with such a session time does not match even the frame
    // it was taken from.
    f.session_time = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(cached_frame_key_matches(cached_frame_key_of(f), f));
    LiveFrame no_block = clean_iracing_frame();
    EXPECT_FALSE(cached_frame_key_matches(cached_frame_key_of(no_block), no_block));
}

TEST(CachedView, FollowsScopeFrameAndCapabilities) {
    const ViewScope scope{3, 4, SimulatorKind::iracing};
    const LiveFrame f = clean_iracing_frame();
    const CachedFrameView view = cached_view_of(f, scope);
    EXPECT_TRUE(cached_view_matches_frame(view, scope, f));
    // The frame is the same; one differing number in the scope is enough to drop the view.
    EXPECT_FALSE(cached_view_matches_frame(view, ViewScope{3, 5, SimulatorKind::iracing}, f));

    // The view depends on more than the timing fields: one changed bit in the player row or
    // another adapter name under the same simulator and kind already makes it useless.
    const std::vector<Mutation> misses{
        {"context", [](LiveFrame& g) { g.context_id = 2; }},
        {"slot copy", [](LiveFrame& g) { g.scoring_slot.copy = 5; }},
        {"capability value", [](LiveFrame& g) { block_of(g).player_row_bits = 0x3; }},
        {"pit road", [](LiveFrame& g) { g.on_pit_road = true; }},
        {"not clean", [](LiveFrame& g) { g.replay_playing = true; }},
        {"adapter name", [](LiveFrame& g) {
             g.source = std::make_shared<const FrameSource>(FrameSource{SimulatorKind::iracing, AdapterKind::iracing_reviewed, "x"});
         }},
    };
    for (const Mutation& m : misses) {
        LiveFrame g = f;
        m.apply(g);
        EXPECT_FALSE(cached_view_matches_frame(view, scope, g)) << m.name;
    }
    // Unavailable entries match whatever value they hold.
    CachedFrameView other = view;
    // Entry 8 is unavailable because the clean frame is not on pit road, so the 77 must not count.
    other.capabilities[8].value = 77;
    EXPECT_TRUE(cached_view_matches_frame(other, scope, f));
}

TEST(DueItem, IsDueOnceTheFrameReachesItWhileTheTokenLives) {
    const LiveFrame f = clean_iracing_frame();
    auto token = std::make_shared<ValidityToken>();
    const auto view = build_timing_view(SimulatorKind::iracing, f);
    ASSERT_TRUE(view.has_value());
    // The unique id and session number of the clean frame; a key with another number is not due.
    const SessionKey key{900, 2};
    // Tick and session time equal those of the frame, so the item is due exactly when it is
    // reached and not only afterwards.
    const DueItem item{token, *view, key, 100, 120.5, kStampUs};
    EXPECT_TRUE(is_due_for_frame(item, SimulatorKind::iracing, f, key));
    EXPECT_FALSE(is_due_for_frame(item, SimulatorKind::iracing, f, SessionKey{900, 3}));

    // The copies share the token with the item, so only the field changed here can make them not
    // due.
    DueItem later = item;
    later.tick = 101;
    EXPECT_FALSE(is_due_for_frame(later, SimulatorKind::iracing, f, key));
    later = item;
    // Tick 100 is reached but 121.0 lies after the frame's 120.5: both tick and session time have
    // to be reached.
    later.session_time = 121.0;
    EXPECT_FALSE(is_due_for_frame(later, SimulatorKind::iracing, f, key));

    LiveFrame other_context = f;
    other_context.context_id = 9;
    EXPECT_FALSE(is_due_for_frame(item, SimulatorKind::iracing, other_context, key));

    // Comes after the checks that need a living token. The item holds the same token, so it stops
    // being due without being changed.
    token->invalidate();
    EXPECT_FALSE(is_due_for_frame(item, SimulatorKind::iracing, f, key));
    EXPECT_FALSE(build_timing_view(SimulatorKind::lmu, f).has_value());
}

// The view compared in place says what building it and comparing would.
TEST(TimingView, ComparedInPlaceAsBuilt) {
    const LiveFrame f = clean_iracing_frame();
    const auto view = build_timing_view(SimulatorKind::iracing, f);
    ASSERT_TRUE(view.has_value());
    struct Mutation {
        const char* name;
        std::function<void(LiveFrame&)> apply;
    };
    // The rows do not say whether the view still fits. They cover frames with the same view, with
    // another one and with parts missing, and ask only that both ways of comparing agree.
    const Mutation mutations[] = {
        {"the same frame", [](LiveFrame&) {}},
        {"a later tick", [](LiveFrame& g) { g.tick += 5; }},
        {"another context", [](LiveFrame& g) { g.context_id = 9; }},
        {"another session", [](LiveFrame& g) { g.session_num = 3; }},
        {"no session number", [](LiveFrame& g) { g.session_num.reset(); }},
        {"no unique id", [](LiveFrame& g) { g.session_unique_id.reset(); }},
        {"another track", [](LiveFrame& g) { g.identity->track = IdentityPart::known("iracing:track:99"); }},
        {"no identity", [](LiveFrame& g) { g.identity.reset(); }},
        {"another adapter", [](LiveFrame& g) { g.adapter.layout_version = "3"; }},
        {"another slot", [](LiveFrame& g) { g.scoring_slot.copy = 7; }},
        {"no slot copy", [](LiveFrame& g) { g.scoring_slot.copy.reset(); }},
        {"another source key", [](LiveFrame& g) { g.source_session_key.sub = 4; }},
        {"another simulator",
         [](LiveFrame& g) { g = with_source(g, SimulatorKind::lmu, AdapterKind::lmu_reviewed); }},
    };
    for (const Mutation& m : mutations) {
        LiveFrame g = f;
        m.apply(g);
        // A frame that yields no view gives an empty optional, which is unequal to any view, so
        // the comparison in place has to say false for it as well.
        EXPECT_EQ(is_timing_view_of(*view, SimulatorKind::iracing, g),
                  build_timing_view(SimulatorKind::iracing, g) == view)
            << m.name;
    }
}

}  // namespace
}  // namespace zv::live
