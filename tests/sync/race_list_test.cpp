// The account's race list against the stand-in backend: the cloud read with
// its preparation batches, what the copy keeps and when it is served, the
// grouping by the driver's local date, and the failures of each read. The
// matching read is checked here too for the date it takes as today.

#include "sync/races/race_list.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "sync/races/local_date.hpp"
#include "sync/races/race_match_read.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zv::sync::race_list_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using test::LogCapture;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

// Built from the service's own path constants, so the fake backend's routes stay in step with the
// paths the reads ask for.
const std::string kRacesPath(kRaceEventsPath);
const std::string kPreparationsPath(kRacePreparationsPath);

// Sets TZ for the test's life, as the driver's computer would have it.
class ZoneScope {
public:
    // Copies the current value before setenv runs, because the pointer from getenv may no longer
    // hold the old text once the environment changes. Scopes can nest: an inner one saves the
    // outer one's zone and puts it back at its own end.
    explicit ZoneScope(const char* zone) {
        if (const char* saved = std::getenv("TZ")) saved_ = saved;
        ::setenv("TZ", zone, 1);
    }
    // An unset TZ is not the same as an empty one, so a variable that did not exist before is
    // removed again rather than set to empty text.
    ~ZoneScope() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    // A copy would restore the zone a second time, at the end of its own life, and could change it
    // in the middle of a test.
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    // Holds no value when TZ was not set at construction; the destructor chooses between setting
    // and unsetting by that.
    std::optional<std::string> saved_;
};

// Builds one cloud row. A date or time that is not given goes in through optional_json, while
// track, car and simulator are the same for each row, so the session in the midnight test matches
// whatever race is built here.
core::Json race(const std::string& id, std::optional<std::string> date, std::optional<std::string> time = {}) {
    core::Json row = core::Json::object();
    row["id"] = id;
    row["name"] = "Race " + id;
    row["race_date"] = core::optional_json(date);
    row["race_time"] = core::optional_json(time);
    row["track"] = "Monza";
    row["car"] = "GT3 Car";
    row["sim"] = "iRacing";
    return row;
}

// race_event_id ties the preparation to its race, and updated_at decides which one is kept when a
// race has several.
core::Json preparation(const std::string& id, const std::string& race_id, const std::string& updated_at,
                       core::Json phases = core::Json::array()) {
    core::Json row = core::Json::object();
    row["id"] = id;
    row["race_event_id"] = race_id;
    row["updated_at"] = updated_at;
    row["phases"] = std::move(phases);
    row["context_state"] = nullptr;
    row["race"] = nullptr;
    return row;
}

// Keeps the order of the entries, so a comparison checks the sorting as well as the membership.
std::vector<std::string> ids(const std::vector<RaceListEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

// Each test starts signed in, at noon UTC on 10 March 2025, with a backend that has no
// preparations. The fake backend hands back the rows it was given whatever the query's filters
// say, so a test can send rows that a real filter would have held back.
class RaceListTest : public ::testing::Test {
protected:
    // The empty preparation reply makes a batch succeed with nothing found. A test that does not
    // care about preparations therefore still gets a complete refresh, which is what allows its
    // copy to be served later.
    void SetUp() override {
        harness_.sign_in(kLongLivedToken, kUserId);
        at("2025-03-10T12:00:00Z");
        backend_.route("GET", kPreparationsPath, FakeReply(200, "[]"));
    }
    // The text must be valid RFC 3339, since the parsed result is dereferenced directly.
    void at(const char* time) { clock_.set_wall(*core::parse_rfc3339(time)); }
    void races(const std::vector<core::Json>& rows) {
        backend_.route("GET", kRacesPath, FakeReply(200, core::Json(rows).dump()));
    }
    void preparations(const std::vector<core::Json>& rows) {
        backend_.route("GET", kPreparationsPath, FakeReply(200, core::Json(rows).dump()));
    }
    std::expected<RaceList, SyncError> list() { return harness_.run(read_race_list(*harness_.service)); }
    std::size_t race_reads() const { return backend_.requests_to("GET", kRacesPath).size(); }
    // Reads one value straight from the service's database to check what was stored. The database
    // stays locked until the return, so the lock is gone before the next list() runs. A failed
    // query is recorded as a test failure and gives a default T, and the test goes on.
    template <class T>
    T value(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto read = db->query_value<T>(sql);
        EXPECT_TRUE(read) << sql;
        return read.value_or(T{});
    }

    // Declared first, so the zone is UTC before the other members are built and is restored after
    // they are gone. The harness comes last because it is built from the backend, the folder and
    // the clock, and must be destroyed before them.
    ZoneScope zone_{"UTC"};
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(RaceListTest, TheCloudsRacesAreGroupedCachedAndServedFromTheCopyForAMinute) {
    // The rows come in mixed order so that the sorting shows. From 10 March, 8 February is 30 days
    // back and 7 February 31, so "past-30" is the oldest race shown and "past-31" falls out. 30
    // February does not exist, so that date counts as no date.
    races({race("later-timed", "2025-03-12", "19:00"), race("later-untimed", "2025-03-12"),
           race("today", "2025-03-10", "08:00"), race("undated", std::nullopt), race("no-such-day", "2024-02-30"),
           race("past-30", "2025-02-08"), race("past-31", "2025-02-07"), race("yesterday-untimed", "2025-03-09"),
           race("yesterday", "2025-03-09", "10:00")});
    // Both belong to the same race and differ in updated_at, 5 March against 1 March.
    preparations({preparation("prep-new", "later-timed", "2025-03-05T10:00:00+00:00"),
                  preparation("prep-old", "later-timed", "2025-03-01T10:00:00+00:00")});

    LogCapture log;
    auto first = list();
    ASSERT_TRUE(first) << fmt_sync_error(first.error());
    // Upcoming races run from the nearest date on, with an untimed race before a timed one on the
    // same day. "today" starts at 08:00 and the clock says 12:00, yet it is still upcoming: the
    // date decides, not the hour.
    EXPECT_EQ(ids(first->upcoming), (std::vector<std::string>{"today", "later-untimed", "later-timed"}));
    EXPECT_EQ(ids(first->unscheduled), (std::vector<std::string>{"undated", "no-such-day"}));
    // The past runs the other way, newest first, so here the timed race comes before the untimed
    // one of the same day.
    EXPECT_EQ(ids(first->past), (std::vector<std::string>{"yesterday", "yesterday-untimed", "past-30"}));
    EXPECT_FALSE(first->stale);
    EXPECT_FALSE(first->truncated);
    EXPECT_EQ(first->fetched_at, clock_.wall_now());
    // Index 2 is "later-timed", the race with the two preparations. The assertion stops the test
    // before the programme is dereferenced below.
    ASSERT_TRUE(first->upcoming[2].programme);
    EXPECT_EQ(first->upcoming[2].preparation_state, PreparationState::present);
    EXPECT_EQ(first->upcoming[2].programme->preparation.id, "prep-new") << "the newest preparation is kept";
    EXPECT_EQ(first->upcoming[0].preparation_state, PreparationState::none);
    EXPECT_EQ(first->upcoming[0].sim, RaceSimKind::iracing);
    EXPECT_TRUE(log.contains("[preparations] races listed"));
    EXPECT_TRUE(log.contains("cloud"));

    const auto read = backend_.requests_to("GET", kRacesPath);
    ASSERT_EQ(read.size(), 1u);
    // The lower bound is today less 30 days, the same limit the grouping uses.
    EXPECT_NE(read[0].query.find("race_date.gte.2025-02-08"), std::string::npos) << read[0].query;
    EXPECT_EQ(read[0].header("x-preparation-version"), "2");
    const auto batches = backend_.requests_to("GET", kPreparationsPath);
    ASSERT_EQ(batches.size(), 1u) << "nine races make one batch";
    EXPECT_EQ(batches[0].header("x-preparation-version"), "2");

    EXPECT_EQ(value<std::string>("SELECT preparation_id FROM race_programmes WHERE race_event_id = 'later-timed'"),
              "prep-new");
    const auto kept = read_cached_race_entries(value<std::string>("SELECT races_json FROM race_lists"));
    ASSERT_TRUE(kept) << kept.error();
    // The copy is in the order of the cloud's answer, not the shown order, so entry 0 is
    // "later-timed" and entry 1 "later-untimed". "past-31" is in it although no group shows it.
    ASSERT_EQ(kept->size(), 9u) << "the copy keeps every race read, also those not shown";
    EXPECT_FALSE((*kept)[0].no_preparation);
    EXPECT_TRUE((*kept)[1].no_preparation);

    // Within the minute the copy answers; an invalidation sends the next read to the cloud.
    clock_.advance(std::chrono::seconds{59});
    LogCapture again;
    auto second = list();
    ASSERT_TRUE(second);
    EXPECT_EQ(race_reads(), 1u);
    EXPECT_TRUE(again.contains("cache"));
    EXPECT_EQ(ids(second->upcoming), ids(first->upcoming));
    EXPECT_EQ(second->upcoming[2].preparation_state, PreparationState::present);

    // The clock still stands 59 seconds after the first read, so the second cloud read below comes
    // from the invalidation and not from the copy's age.
    invalidate_race_list_cache(*harness_.service, "programme saved");
    EXPECT_TRUE(again.contains("[preparations] race list cache invalidated"));
    ASSERT_TRUE(list());
    EXPECT_EQ(race_reads(), 2u);
    // Counted from the read just made, which renewed the copy: 61 seconds is past its minute.
    clock_.advance(std::chrono::seconds{61});
    ASSERT_TRUE(list());
    EXPECT_EQ(race_reads(), 3u) << "after a minute the cloud is read again";
}

TEST_F(RaceListTest, AFailedReadServesTheCopyMarkedStaleUnlessTheSignInFailed) {
    races({race("r1", "2025-03-12")});
    ASSERT_TRUE(list());
    // The clock has not moved since the read, so without this the fresh copy would answer and the
    // 503 below would not be reached. The invalidation ends the copy's freshness but leaves its
    // races, which is why they can still be served.
    invalidate_race_list_cache(*harness_.service, "test");

    backend_.route("GET", kRacesPath, FakeReply(503, "down"));
    LogCapture log;
    auto copy = list();
    ASSERT_TRUE(copy) << fmt_sync_error(copy.error());
    EXPECT_TRUE(copy->stale);
    EXPECT_EQ(ids(copy->upcoming), (std::vector<std::string>{"r1"}));
    EXPECT_TRUE(log.contains("serving the copy"));
    // The failure is noted on the stored list itself, beside the races that are kept.
    EXPECT_EQ(value<std::int64_t>("SELECT last_fetch_failed_at IS NOT NULL FROM race_lists"), 1);

    // A copy still exists here, but a refused session returns its error instead of the account's
    // old races.
    backend_.route("GET", kRacesPath, FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"));
    EXPECT_EQ(list(), std::unexpected(SyncError(e::TokenExpired{})));

    // The row has no car, which makes the whole answer invalid. With the copy deleted there is
    // nothing to fall back on, so the error itself comes out.
    backend_.route("GET", kRacesPath, FakeReply(200, R"([{"id":"x","name":"n"}])"));
    harness_.exec("DELETE FROM race_lists");
    EXPECT_EQ(list(), std::unexpected(SyncError(e::Api{"race_list_response_invalid"}))) << "no copy: the error";

    harness_.sign_out();
    EXPECT_EQ(list(), std::unexpected(SyncError(e::NotAuthenticated{})));
}

TEST_F(RaceListTest, AFailedBatchKeepsItsRacesFlagsAndCopiesAndNothingIsFresh) {
    // The double quote in the second id cannot be written into the batch's filter, so the batch
    // that holds both races fails before an answer can be used.
    races({race("plain", "2025-03-12"), race("quo\"ted", "2025-03-12")});
    // An earlier read knew the quoted race unprepared, and it has a programme.
    CachedRaceEntry earlier;
    earlier.row.id = "quo\"ted";
    earlier.no_preparation = true;
    // The id goes into the SQL text as it is, because a double quote needs no escape inside single
    // quotes. The copy is dated more than a day before the fixture's clock, so the list has to go
    // to the cloud.
    harness_.exec("INSERT INTO race_lists (owner_user_id, environment, fetched_at, races_json) VALUES ('" +
                  std::string(kUserId) + "', 'production', '2025-03-09T10:00:00+00:00', '" +
                  cached_race_entries_text(std::span(&earlier, 1)) + "')");
    // This programme is what the list can fall back on for the quoted race when its batch fails.
    harness_.exec(
        "INSERT INTO race_programmes (owner_user_id, environment, race_event_id, preparation_id, updated_at, "
        "fetched_at, phases_json) VALUES ('" +
        std::string(kUserId) + "', 'production', 'quo\"ted', 'prep-q', 't', '2025-03-10T11:00:00+00:00', '[]')");

    LogCapture log;
    auto served = list();
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->stale) << "a cloud answer is never stale";
    EXPECT_TRUE(log.contains("cloud, some preparations from the copy"));
    EXPECT_TRUE(log.contains("race_id_unquotable"));
    // The failed batch marks the stored programme and leaves its content in place.
    EXPECT_EQ(value<std::int64_t>("SELECT last_fetch_failed_at IS NOT NULL FROM race_programmes "
                                  "WHERE race_event_id = 'quo\"ted'"),
              1);
    const auto kept = read_cached_race_entries(value<std::string>("SELECT races_json FROM race_lists"));
    ASSERT_TRUE(kept);
    // The races were read anew, but the failed batch says nothing about preparations, so the
    // earlier flag is carried over to the new copy.
    EXPECT_TRUE((*kept)[1].no_preparation) << "the flag of the first read stays";
    const auto quoted = served->upcoming[1];
    // The stored programme outweighs the carried flag: no_preparation is true for this race, and
    // it is still shown as prepared.
    EXPECT_EQ(quoted.preparation_state, PreparationState::present);

    const auto reads = race_reads();
    // The clock has not moved, so a complete refresh would have been served from the copy here.
    ASSERT_TRUE(list());
    EXPECT_EQ(race_reads(), reads + 1) << "an incomplete refresh is not served from the copy";
}

TEST_F(RaceListTest, ABackendWithoutCanonicalColumnsIsAskedForNamesOnlyAndTheLimitIsReported) {
    std::vector<core::Json> many;
    // 200 rows are exactly the read's limit. Reaching it is enough to report truncation, since the
    // answer cannot show whether more races follow.
    for (int i = 0; i < 200; ++i) many.push_back(race(fmt::format("r{:03}", i), "2025-03-12"));
    // 42703 is PostgreSQL's code for an undefined column. Together with the name of a canonical
    // column it makes the read ask once more without those columns, and the second reply answers
    // that.
    backend_.route_sequence("GET", kRacesPath,
                            {FakeReply(400, R"({"code":"42703","message":"column source_car_id does not exist"})"),
                             FakeReply(200, core::Json(many).dump())});
    LogCapture log;
    auto served = list();
    ASSERT_TRUE(served) << fmt_sync_error(served.error());
    EXPECT_TRUE(served->truncated);
    EXPECT_TRUE(log.contains("[preparations] the race list read hit its limit; later races were not read"));
    const auto reads = backend_.requests_to("GET", kRacesPath);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].query.find("source_car_id"), std::string::npos);
    EXPECT_EQ(reads[1].query.find("source_car_id"), std::string::npos);
    EXPECT_EQ(backend_.requests_to("GET", kPreparationsPath).size(), 5u) << "200 races, 40 a batch";
}

TEST_F(RaceListTest, NearMidnightTheListAndTheMatchingTakeTheSameLocalDay) {
    // 23:30 on 9 March in New York is already 10 March in UTC.
    const ZoneScope new_york("America/New_York");
    at("2025-03-10T03:30:00Z");
    EXPECT_EQ(date_text(local_date(clock_.wall_now())), "2025-03-09");
    // By the UTC date this race would already belong to yesterday and land in the past group.
    races({race("tonight", "2025-03-09", "23:45")});

    auto served = list();
    ASSERT_TRUE(served);
    EXPECT_EQ(ids(served->upcoming), (std::vector<std::string>{"tonight"}));

    // Names the same simulator, track and car that race() writes into each row, so the date is the
    // one thing left to test.
    SessionRaceContext session;
    session.simulator = RaceSimKind::iracing;
    session.track_name = "Monza";
    session.car_name = "GT3 Car";
    auto matched = harness_.run(read_matching_races(*harness_.service, session));
    ASSERT_TRUE(matched) << fmt_sync_error(matched.error());
    ASSERT_EQ(matched->size(), 1u);
    EXPECT_EQ(matched->front().id, "tonight");
    const auto reads = backend_.requests_to("GET", kRacesPath);
    ASSERT_EQ(reads.size(), 2u);
    // The first request is the list's and the second the matching's, which goes to the cloud
    // although the list has just stored a copy. Its bound is the local day itself, without the 30
    // days back.
    EXPECT_NE(reads[1].query.find("race_date.gte.2025-03-09"), std::string::npos) << reads[1].query;
}

TEST(RaceListRows, AWrongTypeOrAMissingKeyRefusesTheAnswer) {
    // An unknown key is ignored and the optional columns may be missing. The refused bodies are a
    // row without its car, a fraction where a whole number of minutes is needed, a repeated key,
    // and an object in place of the array.
    EXPECT_TRUE(read_race_list_rows(R"([{"id":"a","name":"n","car":"c","extra":1}])"));
    for (const char* body : {R"([{"id":"a","name":"n"}])", R"([{"id":"a","name":"n","car":"c","race_minutes":1.5}])",
                             R"([{"id":"a","name":"n","car":"c","car":"d"}])", R"({"id":"a"})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(read_race_list_rows(body));
    }
}

}  // namespace
}  // namespace zv::sync::race_list_testing
