/*
 * Drives the per-session suggestion cache through one shared ProgrammeControllerState. A read
 * decides whether a lookup has to start, the test hands that lookup back together with an answer,
 * and later reads show what the session would be told. Time points, candidates and failures are
 * all passed in by hand, so no test waits on a clock or a backend. An answer can only be stored
 * with the lookup that an earlier read returned, which fixes the order of the calls in each test.
 */
#include "programmes/programme_suggestions.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

using namespace std::chrono_literals;

const ProgrammeAccount kAccount{"user-1", "production"};
// The null combo is what comes out as "combo":null in the expected text of the first test.
const SuggestionSession kSession{.session_kind = "practice", .car = "Car", .track = "Track", .combo = nullptr};

// Only the live session key varies, so two keys made here differ by session alone. The generation
// is not set: the lookup that decide_suggestion returns carries the current one, as the
// invalidation test checks.
SuggestionKey key_of(std::string live_session_key) {
    return SuggestionKey{.user_id = "user-1", .live_session_key = std::move(live_session_key), .sim = "iracing",
                         .car = "Car", .track = "Track", .iracing_track_id = 12, .iracing_car_id = 77};
}

ProgrammeSuggestion candidate(std::string race) {
    return ProgrammeSuggestion{.race_event_id = std::move(race), .race_title = "Race"};
}

class Suggestions : public ::testing::Test {
protected:
    // Not a plain getter: a read of an unknown session also puts an entry into state_, which the
    // cache limit test uses to fill the cache.
    SuggestionDecision read(const std::string& session, core::MonotonicTime at) {
        return decide_suggestion(state_, key_of(session), kAccount, kSession, at);
    }
    ProgrammeControllerState state_;
    core::MonotonicTime t0_{};
};

TEST_F(Suggestions, OneLookupPerSessionAndItsAnswer) {
    test::LogCapture logs;
    auto first = read("iracing:1:0", t0_);
    ASSERT_TRUE(first.lookup);
    EXPECT_FALSE(first.lookup->retry);
    EXPECT_TRUE(first.fields.pending);
    auto second = read("iracing:1:0", t0_);
    EXPECT_FALSE(second.lookup);
    EXPECT_TRUE(second.fields.pending);
    EXPECT_EQ(logs.count("[programme] suggestion lookup started"), 1U);

    // The second read returned no lookup, so the answer has to go in with the one from the first
    // read.
    store_suggestion_answer(state_, *first.lookup, std::vector{candidate("race-1"), candidate("race-2")}, t0_);
    auto answered = read("iracing:1:0", t0_);
    ASSERT_TRUE(answered.fields.suggestion);
    EXPECT_EQ(answered.fields.suggestion->race_event_id, "race-1");
    EXPECT_FALSE(answered.fields.pending);

    // Dismissed in this session only: the next candidate, then none left.
    dismiss_suggestion(state_, "iracing:1:0", "race-1");
    EXPECT_EQ(read("iracing:1:0", t0_).fields.suggestion->race_event_id, "race-2");
    dismiss_suggestion(state_, "iracing:1:0", "race-2");
    // The repeated dismissal is deliberate: it must leave the result as it was.
    dismiss_suggestion(state_, "iracing:1:0", "race-2");
    const auto none_left = read("iracing:1:0", t0_).fields;
    EXPECT_FALSE(none_left.suggestion);
    ASSERT_TRUE(none_left.no_preparation);
    // Comparing the written text pins the order of the keys as well as their values.
    EXPECT_EQ(core::write_json(no_preparation_json(*none_left.no_preparation)),
              R"({"car":"Car","track":"Track","lookupFailed":false,"preparationDismissed":true,"combo":null})");
    // A dismissal is held as a pair of session key and race, so race-1, dismissed under
    // iracing:1:0, is still offered under iracing:2:0.
    EXPECT_EQ(first_undismissed_suggestion(std::vector{candidate("race-1")}, "iracing:2:0", state_.suggestions.dismissed)
                  ->race_event_id,
              "race-1");

    // An empty answer: neither flag.
    auto other = read("iracing:3:0", t0_);
    store_suggestion_answer(state_, *other.lookup, std::vector<ProgrammeSuggestion>{}, t0_);
    const auto empty = read("iracing:3:0", t0_).fields.no_preparation;
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->lookup_failed);
    EXPECT_FALSE(empty->preparation_dismissed);
}

TEST_F(Suggestions, FailureRetriesAfterSixtySeconds) {
    test::LogCapture logs;
    auto first = read("iracing:1:0", t0_);
    store_suggestion_answer(state_, *first.lookup, SuggestionLookupFailure{"backend down", "HTTP_ERROR"}, t0_);
    // One second short of the wait: the failure is shown, nothing is pending and no new lookup
    // starts.
    const auto failed = read("iracing:1:0", t0_ + 59s);
    EXPECT_FALSE(failed.lookup);
    ASSERT_TRUE(failed.fields.no_preparation);
    EXPECT_TRUE(failed.fields.no_preparation->lookup_failed);
    EXPECT_FALSE(failed.fields.pending);

    // The limit itself counts, so exactly 60 s after the failure a retry starts. The old failure
    // stays visible until the retry is answered.
    const auto retry = read("iracing:1:0", t0_ + 60s);
    ASSERT_TRUE(retry.lookup);
    EXPECT_TRUE(retry.lookup->retry);
    EXPECT_TRUE(retry.fields.no_preparation->lookup_failed);
    const auto while_retrying = read("iracing:1:0", t0_ + 61s);
    EXPECT_FALSE(while_retrying.lookup);
    EXPECT_TRUE(while_retrying.fields.no_preparation->lookup_failed);

    // The same reason again is quiet, and the error report waits its 600 s.
    store_suggestion_answer(state_, *retry.lookup, SuggestionLookupFailure{"backend down", "HTTP_ERROR"}, t0_ + 62s);
    EXPECT_EQ(logs.count("[programme] suggestion lookup is failing"), 1U);
    // By 700 s the 60 s wait after the failure at 62 s is over, so a lookup starts. The first
    // report was made at 0 s, more than 600 s ago, so this failure is reported again and the count
    // goes to 2.
    auto third = read("iracing:1:0", t0_ + 700s);
    store_suggestion_answer(state_, *third.lookup, SuggestionLookupFailure{"backend down", "HTTP_ERROR"}, t0_ + 700s);
    EXPECT_EQ(logs.count("[programme] suggestion lookup is failing"), 2U);
    // Quiet codes never report an error.
    auto quiet = read("iracing:9:0", t0_);
    // 2000 s is 1300 s after the last report, so the 600 s interval cannot be what keeps the count
    // at 2. The error code is.
    store_suggestion_answer(state_, *quiet.lookup, SuggestionLookupFailure{"offline", "NETWORK_ERROR"}, t0_ + 2000s);
    EXPECT_EQ(logs.count("[programme] suggestion lookup is failing"), 2U);
}

TEST_F(Suggestions, InvalidationDropsLateAnswersAndTheCacheIsBounded) {
    test::LogCapture logs;
    auto running = read("iracing:1:0", t0_);
    invalidate_suggestions(state_, "deactivation");
    EXPECT_EQ(state_.suggestions.generation, 1U);
    // This lookup was started before the generation rose to 1, so its answer belongs to an older
    // generation and must not reach the cache.
    store_suggestion_answer(state_, *running.lookup, std::vector{candidate("race-1")}, t0_);
    EXPECT_TRUE(logs.contains("[programme] suggestion lookup answered after an invalidation; dropped"));
    EXPECT_TRUE(state_.suggestions.cache.empty());
    // The next read starts afresh, under the new generation.
    const auto fresh = read("iracing:1:0", t0_);
    ASSERT_TRUE(fresh.lookup);
    EXPECT_EQ(fresh.lookup->key.generation, 1U);

    // Counting starts at 2 because iracing:1:0 is already cached. The loop ends only because each
    // new session key adds an entry.
    for (int i = 2; state_.suggestions.cache.size() < kSuggestionCacheLimit; ++i) {
        read("iracing:" + std::to_string(i) + ":0", t0_);
    }
    read("iracing:new:0", t0_);
    // A new key on a full cache empties it first, leaving just the new entry. The generation stays
    // at 1, so making room does not count as an invalidation.
    EXPECT_EQ(state_.suggestions.cache.size(), 1U);
    EXPECT_EQ(state_.suggestions.generation, 1U);
    // Dismissals outlive invalidations.
    dismiss_suggestion(state_, "iracing:1:0", "race-1");
    invalidate_suggestions(state_, "activation");
    EXPECT_EQ(state_.suggestions.dismissed.size(), 1U);
}

TEST(SuggestionJson, KeysInOrder) {
    ProgrammeSuggestion suggestion{.race_event_id = "race-1",
                                   .race_title = "Spa 24",
                                   .phase = SuggestedPhase{"phase-1", "Practice", std::nullopt}};
    // Absent values are written as null and empty lists as [], so the keys are present even when
    // there is nothing to tell.
    EXPECT_EQ(core::write_json(programme_suggestion_json(suggestion)),
              R"({"raceEventId":"race-1","raceTitle":"Spa 24","phase":{"id":"phase-1","name":"Practice",)"
              R"("sessionType":null},"plan":null,"warnings":[],"phases":[]})");
}

}  // namespace
}  // namespace zv::programmes
