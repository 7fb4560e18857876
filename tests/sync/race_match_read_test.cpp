// The account's races matched to a session against the stand-in backend:
// the matching rules on real reads, the five-race bound, the fallback when
// the backend lacks the canonical columns, the race cache, and the errors.

#include "sync/races/race_match_read.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::sync::race_match_read_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

const std::string kRacesPath(kRaceEventsPath);
const std::string kPreparationsPath = "/rest/v1/race_preparations";

// Leaves out the id columns, which the reader accepts as absent, so the names decide unless a test
// adds ids. The fixed date does no harm: the fake backend does not apply the query's date filter.
core::Json race_row(const std::string& id, const std::string& track, const std::string& car,
                    std::optional<std::string> sim = "iRacing") {
    core::Json row = core::Json::object();
    row["id"] = id;
    row["name"] = "Race " + id;
    row["race_date"] = "2025-02-01";
    row["race_time"] = nullptr;
    row["track"] = track;
    row["car"] = car;
    row["sim"] = core::optional_json(sim);
    return row;
}

// Carries names but no track id; a test that wants the ids compared sets iracing_track_id
// afterwards.
SessionRaceContext iracing_session(std::string track, std::string car) {
    SessionRaceContext session;
    session.simulator = RaceSimKind::iracing;
    session.track_name = std::move(track);
    session.car_name = std::move(car);
    return session;
}

// Runs the matching read through a signed-in service. The harness is declared last because it is
// built from the clock, the backend and the folder, and so it is destroyed before them.
class RaceMatchReadTest : public ::testing::Test {
protected:
    // Races that match have their preparations read as well, so an empty answer is routed for each
    // test.
    void SetUp() override {
        harness_.sign_in(kLongLivedToken, kUserId);
        backend_.route("GET", kPreparationsPath, FakeReply(200, "[]"));
    }
    // Replaces the earlier answer for this path, which lets one test run many cases against the
    // same service.
    void races(const std::vector<core::Json>& rows) {
        backend_.route("GET", kRacesPath, FakeReply(200, core::Json(rows).dump()));
    }
    std::expected<std::vector<MatchedRace>, SyncError> match(SessionRaceContext session) {
        return harness_.run(read_matching_races(*harness_.service, std::move(session)));
    }
    static std::vector<std::string> ids(const std::vector<MatchedRace>& matched) {
        std::vector<std::string> out;
        for (const auto& race : matched) out.push_back(race.id);
        return out;
    }

    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(RaceMatchReadTest, EachRaceIsMatchedOrRejectedForItsReason) {
    // The car and the layout id vary and the rest stays fixed. Without a layout id the set of
    // three canonical ids is incomplete, and the names have to decide.
    const auto lmu_session = [](std::string car, std::optional<std::string> layout_id) {
        SessionRaceContext session;
        session.simulator = RaceSimKind::lmu;
        session.track_name = "Imola";
        session.car_name = std::move(car);
        session.lmu_car_id = "ferrari/499p/2024";
        session.lmu_track_id = "ImolaWEC_2024";
        session.lmu_layout_id = std::move(layout_id);
        return session;
    };
    // The track id is the one the session has, so a rejection of such a row can come from the car
    // or the layout alone.
    const auto with_ids = [](core::Json row, std::string car, std::string layout) {
        row["source_car_id"] = std::move(car);
        row["source_track_id"] = "ImolaWEC_2024";
        row["source_layout_id"] = std::move(layout);
        return row;
    };
    const auto with_track_id = [](core::Json row, std::int64_t id) {
        row["iracing_track_id"] = id;
        return row;
    };
    struct Case {
        const char* what;
        core::Json row;
        SessionRaceContext session;
        // The labels of a match, or the reason of a rejection.
        const char* expected;
    };
    auto on_341 = iracing_session("Watkins Glen", "Mazda MX-5");
    on_341.iracing_track_id = 341;
    // Differs from on_341 in the track id and nothing else, so the two sessions show what the id
    // adds to equal names.
    auto on_342 = on_341;
    on_342.iracing_track_id = 342;
    auto any_sim = iracing_session("Spa", "BMW M4 GT3");
    // With no simulator in the session a race of any simulator stays in the running, and its names
    // are compared as usual.
    any_sim.simulator.reset();
    auto lmu_by_name = lmu_session("Porsche 963", std::nullopt);
    // Equal ids settle the track whatever the text says. When the iRacing ids differ, the text
    // gives the reason: 341 against 342 with the same name is another layout, with another name
    // another track. An unmatched car name rejects an iRacing race but leaves an LMU race accepted
    // as "unverified". LMU car ids need the same first part, so "ferrari/x/y" passes for
    // "ferrari/499p/2024" and "porsche/x/y" does not.
    const std::vector<Case> cases{
        {"same iRacing track id, other text", with_track_id(race_row("r", "The Glen", "Mazda MX-5"), 341), on_341,
         "track=id layout=id car=name"},
        {"other iRacing track id, same text", with_track_id(race_row("r", "Watkins Glen", "Mazda MX-5"), 341), on_342,
         "reason=layout"},
        {"other iRacing track id and text", with_track_id(race_row("r", "Monza", "Mazda MX-5"), 341), on_342,
         "reason=track"},
        {"another simulator", race_row("r", "Watkins Glen", "Mazda MX-5", "LMU"), on_341, "reason=sim"},
        {"any simulator when the session names none", race_row("r", "Spa-Francorchamps", "BMW M4 GT3 (2022)", "rF2"),
         any_sim, "track=name layout=notCompared car=tokens"},
        {"an iRacing car that does not match", race_row("r", "Watkins Glen", "Ferrari 296"), on_342, "reason=car"},
        {"an LMU car name that does not match", race_row("r", "Imola - GP", "Ferrari 499P", "LMU"), lmu_by_name,
         "track=name layout=notCompared car=unverified"},
        {"LMU ids with Imola's paired layouts",
         with_ids(race_row("r", "Elsewhere", "Other", "LMU"), "ferrari/499p/2023", "IMOLAELMS"),
         lmu_session("Other car", "IMOLAWEC"), "track=id layout=id car=id"},
        {"LMU ids of another layout", with_ids(race_row("r", "Imola", "Ferrari 499P", "LMU"), "ferrari/x/y", "GP"),
         lmu_session("Ferrari 499P", "IMOLAWEC"), "reason=layout"},
        {"LMU ids of another car", with_ids(race_row("r", "Imola", "Ferrari 499P", "LMU"), "porsche/x/y", "IMOLAWEC"),
         lmu_session("Ferrari 499P", "IMOLAWEC"), "reason=car"},
        {"a layout named by the session that differs", race_row("r", "Road Atlanta - Club", "Mazda MX-5"),
         iracing_session("Road Atlanta - Full Course", "Mazda MX-5"), "reason=layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        races({c.row});
        // The labels and reasons are logged at debug level, so this one target is opened and the
        // others stay off. A new capture for each case keeps an earlier case's line from
        // satisfying the check.
        test::LogCapture log("zarnel_divuved::sync::race_match=debug,off");
        auto matched = match(c.session);
        ASSERT_TRUE(matched);
        // The expected text serves both outcomes: with "reason=" in front the race must be left
        // out, otherwise it is the one match.
        const bool accepted = !std::string_view(c.expected).starts_with("reason=");
        EXPECT_EQ(matched->size(), accepted ? 1U : 0U);
        // The count alone would not show which rule decided; a race rejected for its car and one
        // rejected for its track both give an empty result.
        EXPECT_TRUE(log.contains(c.expected)) << log.text();
    }
}

TEST_F(RaceMatchReadTest, AtMostFiveRacesAreKeptAndOnlyTheirProgrammesRead) {
    std::vector<core::Json> rows;
    for (int i = 1; i <= 6; ++i) rows.push_back(race_row(fmt::format("race-{}", i), "Monza", "Ferrari 296 GT3"));
    // Puts a race that does not match in third place, after race-2. It must not use up one of the
    // five places, so race-5 is still kept although it is the sixth row.
    rows.insert(rows.begin() + 2, race_row("other", "Spa", "Ferrari 296 GT3"));
    races(rows);
    auto matched = match(iracing_session("Autodromo Nazionale Monza", "Ferrari 296 GT3"));
    ASSERT_TRUE(matched);
    EXPECT_EQ(ids(*matched), (std::vector<std::string>{"race-1", "race-2", "race-3", "race-4", "race-5"}));
    // Here the preparations are read with one request for each kept race. Race-6 matches too, but
    // it is beyond the bound, so no request may name it.
    const auto reads = backend_.requests_to("GET", kPreparationsPath);
    ASSERT_EQ(reads.size(), 5U);
    for (const auto& read : reads) EXPECT_EQ(read.query.find("race-6"), std::string::npos);
}

TEST_F(RaceMatchReadTest, TheReadAsksForTheAccountsUpcomingRacesWithTheConventionHeaders) {
    races({});
    // One second before midnight UTC, the filter must still start at 4 March.
    clock_.set_wall(*core::parse_rfc3339("2025-03-04T23:59:59Z"));
    ASSERT_TRUE(match(iracing_session("Spa", "Car")));
    const auto reads = backend_.requests_to("GET", kRacesPath);
    ASSERT_EQ(reads.size(), 1U);
    // Compares the whole query, with its percent encoding, so a change to the columns, filters or
    // order shows here. The "or" is needed for races without a date: a null is not greater than or
    // equal to any date, and a plain bound would drop them.
    EXPECT_EQ(reads[0].query,
              fmt::format("user_id=eq.{}&status=in.%28upcoming%2Cin-progress%2Cready%29"
                          "&or=%28race_date.gte.2025-03-04%2Crace_date.is.null%29&deleted_at=is.null"
                          "&select=id%2Cname%2Crace_date%2Crace_time%2Ctrack%2Ccar%2Csim%2Ciracing_track_id%2C"
                          "source_car_id%2Csource_track_id%2Csource_layout_id"
                          "&order=race_date.asc.nullslast%2Ccreated_at.desc&limit=200",
                          kUserId));
    EXPECT_EQ(reads[0].header("x-preparation-version"), "2");
    testing::expect_convention_headers(reads[0], "sb_publishable_key", kLongLivedToken);

    // A read that reaches the limit says that later races were not considered.
    std::vector<core::Json> many(200, race_row("r", "Monza", "Car", "LMU"));
    races(many);
    test::LogCapture log("warn");
    ASSERT_TRUE(match(iracing_session("Spa", "Car")));
    EXPECT_TRUE(log.contains("the race read hit its limit")) << log.text();
}

TEST_F(RaceMatchReadTest, ABackendWithoutCanonicalColumnsIsAskedByNameFromThenOn) {
    // The first reply is PostgreSQL's undefined-column error naming a canonical column; the second
    // answers the same read repeated without those columns.
    backend_.route_sequence(
        "GET", kRacesPath,
        {FakeReply(400, R"({"code":"42703","message":"column race_events.source_car_id does not exist"})"),
         FakeReply(200, core::Json::array({race_row("race-1", "Spa", "Car")}).dump())});
    test::LogCapture log("info");
    auto first = match(iracing_session("Spa", "Car"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1U);
    // A different read on the same service: it must already know that the columns are missing and
    // leave them out at its first attempt.
    auto single = harness_.run(read_race_for_combo_check(*harness_.service, "race-1"));
    ASSERT_TRUE(single);
    const auto reads = backend_.requests_to("GET", kRacesPath);
    // Two requests belong to the matching, first with the columns and then without, and one to the
    // single read. Without the remembered result there would be a further failed attempt.
    ASSERT_EQ(reads.size(), 3U);
    EXPECT_NE(reads[0].query.find("source_car_id"), std::string::npos);
    EXPECT_EQ(reads[1].query.find("source_car_id"), std::string::npos);
    EXPECT_EQ(reads[2].query.find("source_car_id"), std::string::npos);
    // The finding is logged once, by the read that met it, and not again when the second read
    // makes use of it.
    EXPECT_EQ(log.count("the backend has no race canonical ids"), 1U);
    EXPECT_TRUE(log.contains("read=matching_races"));
}

TEST_F(RaceMatchReadTest, FailuresOfTheRaceReadAreReturned) {
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError error;
    };
    // The reply's content does not matter, as the connection is dropped before it is sent.
    FakeReply dropped(200, "[]");
    dropped.drop = test::FakeDrop::before_reply;
    // The first case has the right code but names no canonical column, so it must come back as an
    // error and not start the fallback. An Api error with empty text stands for any text; the
    // others must match exactly.
    const std::vector<Case> cases{
        {"a 400 with the code but no canonical column", FakeReply(400, R"({"code":"42703","message":"column x"})"),
         e::Api{}},
        {"an object instead of rows", FakeReply(200, R"({"id":"r"})"), e::Api{"race_events_response_invalid"}},
        {"a row without a car", FakeReply(200, R"([{"id":"r","name":"n"}])"), e::Api{"race_events_response_invalid"}},
        {"a repeated key", FakeReply(200, R"([{"id":"r","id":"s","name":"n","car":"c"}])"),
         e::Api{"race_events_response_invalid"}},
        {"a transport failure", dropped, e::Network{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the requests of the case before, so the count below belongs to this case alone.
        backend_.forget_requests();
        backend_.route("GET", kRacesPath, c.reply);
        auto matched = match(iracing_session("Spa", "Car"));
        ASSERT_FALSE(matched);
        // Compares the kind of error first, which is all that can be said where the expected text
        // is empty.
        EXPECT_EQ(matched.error().index(), c.error.index()) << fmt_sync_error(matched.error());
        if (const auto* api = std::get_if<e::Api>(&c.error); api && !api->text.empty()) {
            EXPECT_EQ(matched.error(), c.error);
        }
        // Checked just for replies that arrived. The dropped case makes no statement about how
        // many attempts a transport failure takes.
        if (c.reply.drop == test::FakeDrop::none) {
            EXPECT_EQ(backend_.requests_to("GET", kRacesPath).size(), 1U) << "never asked again by names";
        }
    }

    harness_.sign_out();
    EXPECT_EQ(match(iracing_session("Spa", "Car")), std::unexpected(SyncError(e::NotAuthenticated{})));
    ServiceHarness unconfigured("", "");
    // Signed in as well, so the expected error is the missing configuration and not
    // NotAuthenticated.
    unconfigured.sign_in(kLongLivedToken, kUserId);
    EXPECT_EQ(unconfigured.run(read_race_for_combo_check(*unconfigured.service, "r")),
              std::unexpected(SyncError(e::Api{"Supabase not configured"})));
}

TEST_F(RaceMatchReadTest, ASingleRaceReadKeepsTheCacheInStepWithTheCloud) {
    const std::string user = kUserId;
    backend_.route("GET", kRacesPath, FakeReply(200, core::Json::array({race_row("race-9", "Spa", "Car")}).dump()));
    auto found = harness_.run(read_race_for_combo_check(*harness_.service, "race-9"));
    // The two checks differ: the outer value says the read succeeded, the inner one that a race
    // was found. Both must hold before the track is read.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->track, "Spa");
    // The read stored the row under the user and the race id, so the cache gives back the same row
    // without a request.
    EXPECT_EQ(cached_matching_race(user, "race-9"), *found);
    // Unlike the matching query, this one has no filter on status or date, so a race that is over
    // can still be found by its id. A deleted one cannot.
    EXPECT_EQ(backend_.requests_to("GET", kRacesPath).back().query,
              fmt::format("id=eq.race-9&user_id=eq.{}&deleted_at=is.null&select=id%2Cname%2Crace_date%2Crace_time%2C"
                          "track%2Ccar%2Csim%2Ciracing_track_id%2Csource_car_id%2Csource_track_id%2Csource_layout_id"
                          "&limit=1",
                          kUserId));

    // Deleted in the cloud: none, and gone from the cache.
    backend_.route("GET", kRacesPath, FakeReply(200, "[]"));
    // An empty answer is a success without a race, not an error. It also removes the row stored
    // above; otherwise the cache would go on offering a race that the cloud no longer has.
    auto gone = harness_.run(read_race_for_combo_check(*harness_.service, "race-9"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    EXPECT_EQ(cached_matching_race(user, "race-9"), std::nullopt);
}

TEST(RaceMatchCache, AFullCacheIsEmptiedBeforeTheNextRaceGoesIn) {
    // The cache is the process's: first wait for the insert that empties it,
    // which leaves that one entry alone in it.
    const std::string user = "cache-user";
    MatchingRaceRow row;
    row.car = "c";
    // Other tests may have left entries, so the start is unknown. The loop ends when an insert has
    // made the one before it disappear. From an empty cache, warm-0 to warm-511 fill the 512
    // places and warm-512 empties it. From a full one, warm-0 empties it and warm-512 does so
    // again. The bound of 513 covers both and stops the loop if the cache is never emptied.
    for (int i = 0;; ++i) {
        ASSERT_LE(i, 513);
        row.id = fmt::format("warm-{}", i);
        remember_matching_race(user, row);
        // The first pass has no entry of its own to look back at, so the check starts with the
        // second.
        if (i > 0 && !cached_matching_race(user, fmt::format("warm-{}", i - 1))) break;
    }
    const std::string survivor = row.id;
    // Adds 511 entries to the survivor, which makes 512: full, but nothing has been removed yet.
    for (int i = 1; i < 512; ++i) {
        row.id = fmt::format("race-{}", i);
        remember_matching_race(user, row);
    }
    EXPECT_TRUE(cached_matching_race(user, survivor));
    EXPECT_TRUE(cached_matching_race(user, "race-1"));
    row.id = "race-512";
    // The 513th entry empties the cache before it goes in. The oldest and the newest of the
    // earlier entries are both gone, which shows that everything is cleared and not just the
    // oldest.
    remember_matching_race(user, row);
    EXPECT_EQ(cached_matching_race(user, survivor), std::nullopt);
    EXPECT_EQ(cached_matching_race(user, "race-511"), std::nullopt);
    EXPECT_EQ(cached_matching_race(user, "race-512"), row);
    // The user is part of the key, so one account does not see a race stored for another.
    EXPECT_EQ(cached_matching_race("another-user", "race-512"), std::nullopt);
    forget_matching_race(user, "race-512");
    EXPECT_EQ(cached_matching_race(user, "race-512"), std::nullopt);
}

}  // namespace
}  // namespace zv::sync::race_match_read_testing
