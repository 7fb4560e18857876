// Which preparation phase each matched race proposes.

#include "programmes/status_commands.hpp"

#include "support/practice_phases.hpp"
#include "sync/races/race_match_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::programmes {
namespace {

using core::Json;
using test::laps_item;
using test::practice_phase;

// The programme argument decides what the race stands for: an error, an empty optional for a race
// with no preparation, or a cached programme.
sync::MatchedRace race_with(const std::string& id, sync::ProgrammeRefresh programme) {
    sync::MatchedRace race{.id = id, .name = "Race " + id, .track = "Spa", .car = "Car", .race_date = std::nullopt,
                           .race_time = std::nullopt, .fp_types = {}, .programme = std::move(programme)};
    return race;
}

// The phases are stored in the order given, which matters because the first suitable one is
// proposed.
sync::ProgrammeRefresh programme_of(const std::string& race, std::vector<Json> phases) {
    sync::RacePreparation preparation{.id = "prep-" + race,
                                      .race_id = race,
                                      .updated_at = "2025-01-01T00:00:00+00:00",
                                      .phases = std::move(phases),
                                      .combo = Json{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"},
                                                    {"trackId", "341"}}};
    return sync::CachedRaceProgramme{.preparation = std::move(preparation), .fetched_at = core::WallTime{}};
}

// Flattens an answer to "race:phase", with "none" for a candidate that has no phase. std::get
// throws when the answer is a failure, so a failed lookup cannot pass for an empty list.
std::vector<std::string> candidate_phases(const SuggestionLookupAnswer& answer) {
    std::vector<std::string> out;
    for (const auto& candidate : std::get<std::vector<ProgrammeSuggestion>>(answer)) {
        out.push_back(candidate.race_event_id + ":" + (candidate.phase ? candidate.phase->id : "none"));
    }
    return out;
}

TEST(ProgrammeSuggestionLookup, EachRaceProposesItsFirstOpenPhaseThatIsNotOptional) {
    // The optional phase comes first and its item is just as open as that of the next phase. If
    // "main" is proposed, it is because "opt" is optional and not because it is finished.
    Json optional = practice_phase("opt", "fp1", 1, Json::array({laps_item("o1", false)}));
    optional["purpose"] = "Warm up";
    optional["isOptional"] = true;
    Json newer = practice_phase("main", "fp2", 2, Json::array({laps_item("m1", false)}));
    newer["purpose"] = "Race pace";
    std::vector<sync::MatchedRace> races;
    // One race for each outcome. The failed, the unprepared and the planless race give no
    // candidate, the open race proposes a phase, and the finished race is still listed but without
    // one.
    races.push_back(race_with("failed", std::unexpected(sync::SyncError{sync::sync_errors::Network{"down"}})));
    races.push_back(race_with("unprepared", std::optional<sync::CachedRaceProgramme>()));
    races.push_back(race_with("open", programme_of("open", {optional, newer})));
    races.push_back(race_with("done", programme_of("done", {practice_phase("d", "fp1", 1, Json::array({laps_item("d1", true)}))})));
    races.push_back(race_with("planless", programme_of("planless", {practice_phase("e", "fp1", 1, Json::array())})));

    const auto answer = suggestion_candidates(races);
    // A race error does not count once some race proposes.
    EXPECT_EQ(candidate_phases(answer), (std::vector<std::string>{"open:main", "done:none"}));
    const auto& candidates = std::get<std::vector<ProgrammeSuggestion>>(answer);
    EXPECT_EQ(candidates[0].race_title, "Race open");
    EXPECT_EQ(candidates[0].phase->session_type, "fp2");
    ASSERT_TRUE(candidates[0].plan);
    // The plan is made from the proposed phase, so its first stint carries the item of "main" and
    // not "o1".
    EXPECT_EQ(candidates[0].plan->stints.at(0).primary.item_id, "m1");
    // The candidate lists both phases of the race, including the optional one it does not propose.
    EXPECT_EQ(candidates[0].phases.size(), 2U);
    // A finished race has nothing to plan and gives no warning for it, yet its one phase is still
    // listed.
    EXPECT_FALSE(candidates[1].plan);
    EXPECT_TRUE(candidates[1].warnings.empty());
    EXPECT_EQ(candidates[1].phases.size(), 1U);

    // No proposal: the last race error is the failure, else an empty answer.
    std::vector<sync::MatchedRace> failing;
    // The two errors are of different kinds, so the code NETWORK_ERROR can only come from "b", the
    // later one. The unprepared race after it does not clear the failure.
    failing.push_back(race_with("a", std::unexpected(sync::SyncError{sync::sync_errors::NotAuthenticated{}})));
    failing.push_back(race_with("b", std::unexpected(sync::SyncError{sync::sync_errors::Network{"down"}})));
    failing.push_back(race_with("c", std::optional<sync::CachedRaceProgramme>()));
    const auto failed = suggestion_candidates(failing);
    ASSERT_TRUE(std::holds_alternative<SuggestionLookupFailure>(failed));
    EXPECT_EQ(std::get<SuggestionLookupFailure>(failed).code, "NETWORK_ERROR");
    std::vector<sync::MatchedRace> quiet;
    quiet.push_back(race_with("c", std::optional<sync::CachedRaceProgramme>()));
    // Reading the candidates also proves that the answer is a list, since a failure would throw
    // here.
    EXPECT_TRUE(candidate_phases(suggestion_candidates(quiet)).empty());
}

}  // namespace
}  // namespace zv::programmes
