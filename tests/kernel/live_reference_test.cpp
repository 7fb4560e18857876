// Reference candidates and the choice of the reference by kind.

#include "kernel/lap/live_reference.hpp"

#include <gtest/gtest.h>

#include "live_lap_fixture.hpp"

namespace zv::kernel {
namespace {

using fixture::LapShape;
using fixture::make_lap;

// Offers laps to a ReferenceSelection and checks which one becomes the reference. Work goes in two
// steps: an offer only stores a usable lap as a candidate, and reselect_reference then picks by
// kind, cleanliness and time, returning true when the choice changed. Candidates are numbered from
// 1 in the order stored, and the tests use these numbers to tell laps of equal time apart. The
// laps made here are clean and complete, so a test spoils only the property it is about.
ClosedLapRecord timed(std::uint32_t ms, std::uint32_t stint = 0) {
    return make_lap(LapShape{.lap_time_ms = ms, .points = 21, .stint = stint});
}

TEST(LiveReference, EqualTimesKeepTheOlderReference) {
    ReferenceSelection selection;
    offer_reference_candidate(selection, timed(90'000));
    EXPECT_TRUE(reselect_reference(selection));
    EXPECT_EQ(selection.selected_sequence, 1u);
    EXPECT_EQ(selection.quality, ReferenceQuality::strict);
    EXPECT_EQ(selection.revision, 1u);
    // Stored as candidate 2, but an equal time doesn't replace the reference: the revision stays
    // at 1, so users of the reference see no change.
    offer_reference_candidate(selection, timed(90'000));
    EXPECT_FALSE(reselect_reference(selection));
    EXPECT_EQ(selection.selected_sequence, 1u);
    EXPECT_EQ(selection.revision, 1u);
    offer_reference_candidate(selection, timed(89'500));
    EXPECT_TRUE(reselect_reference(selection));
    // Half a second faster, and third in the order of offers.
    EXPECT_EQ(selection.selected_sequence, 3u);
}

TEST(LiveReference, UncleanLapsServeOnlyWithoutACleanOne) {
    ReferenceSelection selection;
    ClosedLapRecord flagged = timed(88'000);
    flagged.official_flagged = true;
    offer_reference_candidate(selection, flagged);
    reselect_reference(selection);
    // With no clean lap on offer the flagged one serves, and the quality tells users that it is
    // second choice.
    EXPECT_EQ(selection.quality, ReferenceQuality::relaxed);
    EXPECT_EQ(selection.selected->lap.lap_time_ms, 88'000u);

    // Two seconds slower than the flagged lap but clean, and that comes before time.
    offer_reference_candidate(selection, timed(90'000));
    EXPECT_TRUE(reselect_reference(selection));
    EXPECT_EQ(selection.quality, ReferenceQuality::strict);
    // The fastest lap of the three still can't displace the clean one.
    ClosedLapRecord off_track = timed(85'000);
    off_track.flags.off_track_held = true;
    offer_reference_candidate(selection, off_track);
    EXPECT_FALSE(reselect_reference(selection));
    EXPECT_EQ(selection.selected->lap.lap_time_ms, 90'000u);
}

TEST(LiveReference, LapsThatCannotServeAreNotOffered) {
    // Each edit breaks one condition on a lap that is otherwise usable, and the index in the
    // failure message tells which. The official time is required in its own right: the derived
    // time is left in place.
    const auto edits = std::vector<std::function<void(ClosedLapRecord&)>>{
        [](ClosedLapRecord& l) { l.flags.pit_lane_seen = true; },
        [](ClosedLapRecord& l) { l.flags.started_at_line = false; },
        [](ClosedLapRecord& l) { l.flags.trace_broken = true; },
        [](ClosedLapRecord& l) { l.flags.incomplete = true; },
        [](ClosedLapRecord& l) { l.official_lap_time_ms.reset(); },
        [](ClosedLapRecord& l) { l.trace.resize(1); },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        ReferenceSelection selection;
        ClosedLapRecord lap = timed(90'000);
        edits[i](lap);
        offer_reference_candidate(selection, lap);
        EXPECT_TRUE(selection.candidates.empty()) << i;
        EXPECT_FALSE(reselect_reference(selection)) << i;
    }
}

TEST(LiveReference, EvictionSkipsTheSelectedCandidate) {
    ReferenceSelection selection;
    // The fastest lap is also the oldest, so plain removal from the front would throw out the lap
    // in use.
    offer_reference_candidate(selection, timed(80'000));
    reselect_reference(selection);
    // Adds candidates 2 to 33, one more than the 32 places allow. All are slower than 80 s, so the
    // selection never moves.
    for (int i = 0; i < 32; ++i) {
        offer_reference_candidate(selection, timed(90'000 + i));
        reselect_reference(selection);
    }
    ASSERT_EQ(selection.candidates.size(), 32u);
    EXPECT_EQ(selection.candidates[0].sequence, 1u);
    // Candidate 2 went instead: the oldest one that wasn't selected. The list now holds 1 and 3 to
    // 33.
    EXPECT_EQ(selection.candidates[1].sequence, 3u);
    EXPECT_EQ(selection.selected_sequence, 1u);
}

TEST(LiveReference, StintBestLooksOnlyAtTheStint) {
    ReferenceSelection selection;
    selection.kind = ReferenceKind::stint_best;
    selection.stint_number = 2;
    offer_reference_candidate(selection, timed(85'000, 1));
    // The faster lap of stint 1 is stored but not eligible for stint 2. Nothing was selected
    // before or after, so this reports no change.
    EXPECT_FALSE(reselect_reference(selection));
    EXPECT_FALSE(selection.selected);
    offer_reference_candidate(selection, timed(90'000, 2));
    EXPECT_TRUE(reselect_reference(selection));
    EXPECT_EQ(selection.selected->lap.lap_time_ms, 90'000u);

    // The external kinds read the external slot only.
    selection.kind = ReferenceKind::historical_best;
    // Changing the kind counts as a change even though it leaves no reference: the external slot
    // is empty, and the stored laps aren't used in its place.
    EXPECT_TRUE(reselect_reference(selection));
    EXPECT_FALSE(selection.selected);
    // Borrows a grid that already exists, since only the slot it sits in matters here.
    selection.external = selection.candidates[0].grid;
    selection.external_kind = ReferenceKind::historical_best;
    selection.external_quality = ReferenceQuality::relaxed;
    EXPECT_TRUE(reselect_reference(selection));
    // An external reference has no number among the candidates, so a reserved one marks it. Its
    // quality is the one supplied with it, not one worked out from a lap.
    EXPECT_EQ(selection.selected_sequence, kExternalReferenceSequence);
    EXPECT_EQ(selection.quality, ReferenceQuality::relaxed);
}

TEST(LiveReference, ClearingDropsTheSelectionAndMovesTheStint) {
    ReferenceSelection selection;
    offer_reference_candidate(selection, timed(90'000));
    reselect_reference(selection);
    clear_reference_selection(selection);
    EXPECT_TRUE(selection.candidates.empty());
    EXPECT_FALSE(selection.selected);
    EXPECT_EQ(selection.quality, ReferenceQuality::none);
    // Selecting made revision 1 and clearing makes 2, so users notice that the reference is gone.
    EXPECT_EQ(selection.revision, 2u);
    EXPECT_EQ(selection.stint_number, 1u);
}

}  // namespace
}  // namespace zv::kernel
