// The primary items that this account's runs not yet uploaded already met,
// marked in the cached programmes of the race list and of the matching
// races, and the phase readers those marks and the view rely on.

#include "sync/races/programme_marks.hpp"

#include "core/json.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/race_caches.hpp"
#include "support/log_capture.hpp"
#include "support/programme_evidence.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/race_list.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::sync::programme_marks_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;

// Must name the same user and environment as the sign-in and the activation rows, or the cached
// programmes and the runs would belong to different accounts.
const core::AccountKey kMarksAccount{kUserId, "production"};

// The measure matters beyond display: a run's plan has to ask for the same thing before the run
// marks the item, so min_laps here and in stored_objective() must agree.
core::Json marks_laps_item(const std::string& id, int stint, const char* role, int min_laps) {
    return core::Json{{"id", id},
                      {"label", "Label " + id},
                      {"completed", false},
                      {"measure", core::Json{{"stint", stint},
                                             {"role", role},
                                             {"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

// phase-1: stint 1 "p1" (3 laps) with condition "c1", stint 2 "p2" (5 laps); phase-2: "q1".
std::vector<core::Json> marks_phases() {
    // Both phases and both stints have a primary item of their own, so a mark that lands in the
    // wrong place shows up under a different "phase/item" name.
    return {core::Json{{"id", "phase-1"},
                       {"sessionType", "fp1"},
                       {"items", core::Json::array({marks_laps_item("p1", 1, "primary", 3),
                                                    marks_laps_item("c1", 1, "condition", 1),
                                                    marks_laps_item("p2", 2, "primary", 5)})}},
            core::Json{{"id", "phase-2"},
                       {"sessionType", "fp2"},
                       {"items", core::Json::array({marks_laps_item("q1", 1, "primary", 2)})}}};
}

// An item as a run's plan keeps it: kind and params as in marks_laps_item(), without the stint and
// the role.
core::Json stored_objective(const std::string& id, int min_laps) {
    return core::Json{{"itemId", id},
                      {"measure", core::Json{{"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

std::string stored_plan_text(const std::string& primary, int min_laps, core::Json conditions = core::Json::array()) {
    return core::Json{{"stint", core::Json{{"primary", stored_objective(primary, min_laps)},
                                           {"conditions", std::move(conditions)}}}}
        .dump();
}

// Reports the primary objective alone as met; conditions in the plan get no entry here.
std::string met_outcome(const std::string& item) {
    return core::Json{{"objectives", core::Json::array({core::Json{{"itemId", item}, {"role", "primary"}, {"met", true}}})}}
        .dump();
}

// Gives "phase/item" names in programme order, so a test can compare the whole list and also
// notice marks that should not be there. An item without the "completed" key counts as open. The
// phases must have "id" and "items", because a lookup on a const JSON object does not check for a
// missing key.
std::vector<std::string> completed_items(const RacePreparation& preparation) {
    std::vector<std::string> out;
    for (const auto& phase : preparation.phases) {
        for (const auto& item : phase["items"]) {
            if (item.value("completed", false)) out.push_back(phase["id"].get<std::string>() + "/" + item["id"].get<std::string>());
        }
    }
    return out;
}

// The rows build on one another: cache() stores the programme, activation() ties a live session to
// an account and a preparation, and result() adds a run of that live session. A result row names
// no owner itself, so its account is found through the activation with the same live_session_id.
class ProgrammeMarksTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto done = db->execute(sql);
        // ASSERT leaves this helper but not the test that called it, so the SQL is printed to
        // explain the failures that may follow.
        ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
    }
    void cache(const std::string& race, const std::string& preparation_id, std::vector<core::Json> phases) {
        RacePreparation preparation;
        preparation.id = preparation_id;
        preparation.race_id = race;
        preparation.phases = std::move(phases);
        // The same car, layout and track that the version-2 test seals into its evidence; change
        // them together.
        preparation.combo = core::Json{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"}, {"trackId", "341"}};
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::store_race_programme(
            *db, storage::account_scope_of(kMarksAccount),
            {race, preparation_id, "rev", core::write_json(attach_programme_context(preparation)), clock_.wall_now()}));
    }
    void activation(const std::string& live, const std::string& owner, const std::string& preparation_id) {
        // Race, practice type and phase are fixed, also for prep-2. The tests can share them
        // because the marks go by the preparation and by the phase in the result row.
        exec(fmt::format("INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, sim, "
                         "car_name, track_name, origin, race_event_id, practice_type, preparation_id, phase_id, "
                         "activated_at, link_state) VALUES ('{}', '{}', 'production', 'iracing', 'Car', 'Monza', "
                         "'preparation', 'race-1', 'fp1', '{}', 'phase-1', '2025-01-01T10:05:00+00:00', 'pending')",
                         live, owner, preparation_id));
    }
    // `synced` defaults to 0, a run not uploaded yet, which is the kind that can mark an item.
    void result(const std::string& id, const std::string& live, const std::string& preparation_id,
                const std::string& phase, const std::string& plan, const std::string& outcome, int synced = 0) {
        // Raising run_ gives each row its own run number, so several results of one live session,
        // stint and attempt stay distinct. Plan and outcome are placed inside SQL quotes as they
        // are and must not contain a single quote.
        exec(fmt::format(
            "INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, "
            "origin, outcome, plan_json, outcome_json, preparation_id, phase_id, is_synced, created_at, updated_at) "
            "VALUES ('{0}', '{1}', 'iracing', '2025-01-01T10:00:00Z', '2025-01-01T10:20:00Z', 1, 1, {2}, "
            "'preparation', 'perfect', '{3}', '{4}', '{5}', '{6}', {7}, '2025-01-01T11:00:00Z', "
            "'2025-01-01T11:00:00Z')",
            id, live, ++run_, plan, outcome, preparation_id, phase, synced));
    }

    int run_ = 0;
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

// Of all the rows below just one item may end up marked. The others each miss a single condition,
// so a rule that stops working adds a recognisable name to the list.
TEST_F(ProgrammeMarksTest, TheListedProgrammesShowTheItemsLocalRunsMet) {
    cache("race-1", "prep-1", marks_phases());
    cache("race-2", "prep-2", marks_phases());
    activation("live-a", kUserId, "prep-1");
    activation("live-other", "someone-else", "prep-1");
    activation("live-c", kUserId, "prep-2");
    // The plan repeats the programme's numbers, 3 laps for p1 and 1 for c1. The condition c1 must
    // stay unmarked even though the run was driven with it.
    const std::string p1_plan = stored_plan_text("p1", 3, core::Json::array({stored_objective("c1", 1)}));
    result("twice-1", "live-a", "prep-1", "phase-1", p1_plan, met_outcome("p1"));
    // A second met run of the same item must change nothing.
    result("twice-2", "live-a", "prep-1", "phase-1", p1_plan, met_outcome("p1"));
    // Plan and outcome fit p2, but the run is already uploaded, so its completion is left to the
    // programme the cloud sends.
    result("uploaded", "live-a", "prep-1", "phase-1", stored_plan_text("p2", 5), met_outcome("p2"), 1);
    // Same preparation and a fitting plan, but live-other belongs to another account.
    result("other-account", "live-other", "prep-1", "phase-2", stored_plan_text("q1", 2), met_outcome("q1"));
    // The plan asked for 4 laps where the programme now asks for 5, so meeting it does not
    // complete p2.
    result("another-plan", "live-a", "prep-1", "phase-1", stored_plan_text("p2", 4), met_outcome("p2"));
    // A row the schema's checks would refuse, so that the read of race-2's runs fails.
    exec("PRAGMA ignore_check_constraints = ON");
    // "{" is not complete JSON. The row hangs on prep-2 so that the failure stays with race-2 and
    // the marks of race-1 can still be checked in the same read.
    result("unreadable", "live-c", "prep-2", "phase-1", p1_plan, "{");
    // Switched back at once, so that later inserts on this connection are checked again.
    exec("PRAGMA ignore_check_constraints = OFF");

    std::vector<CachedRaceEntry> entries(3);
    entries[0].row.id = "race-1";
    entries[1].row.id = "race-2";
    // Nothing was cached for race-3, so it has to come back without a programme.
    entries[2].row.id = "race-3";
    // Has to exist before the read, since the warning is written during it.
    test::LogCapture log("warn");
    RaceListSource source;
    {
        auto db = harness_.service->db.lock();
        // The closing `true` is expected back as source.stale. The block ends the database lock
        // before the checks.
        source = attach_race_programmes(*db, kMarksAccount, clock_.wall_now(), entries, clock_.wall_now(), true);
    }
    ASSERT_EQ(source.races.size(), 3U);
    EXPECT_TRUE(source.stale);
    ASSERT_TRUE(source.races[0].programme);
    EXPECT_EQ(completed_items(source.races[0].programme->preparation), (std::vector<std::string>{"phase-1/p1"}));
    ASSERT_TRUE(source.races[1].programme) << "a failed read of the met runs keeps the cached programme";
    // Falling back means the programme as cached, without marks, and not a programme that is
    // missing.
    EXPECT_TRUE(completed_items(source.races[1].programme->preparation).empty());
    EXPECT_FALSE(source.races[2].programme);
    EXPECT_NE(log.text().find("[preparations] could not read this account's met runs; the preparation is read as "
                              "the cloud has it: "),
              std::string::npos)
        << log.text();
}

TEST_F(ProgrammeMarksTest, AVersionTwoRunMarksItsItemOnlyWithItsVerifiedEvidence) {
    // Equal to the combo that cache() stores, which leaves the owner as the single difference
    // between the two pieces of evidence below.
    const core::Json combo{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"}, {"trackId", "341"}};
    cache("race-1", "prep-1",
          {core::Json{{"id", "phase-1"},
                      {"sessionType", "fp1"},
                      {"items", core::Json::array({test::v2_laps_item("v2-run", 1, "primary", 5)})}}});
    activation("live-a", kUserId, "prep-1");
    // Unlike stored_plan_text(), the primary carries just its id and no measure.
    const std::string plan =
        core::Json{{"stint", core::Json{{"primary", core::Json{{"itemId", "v2-run"}}}, {"conditions", core::Json::array()}}}}
            .dump();
    // The outcome says missed: version-2 runs are judged again from their evidence.
    const auto outcome = [&](const std::string& owner) {
        return core::Json{{"evidence", test::sealed_evidence(owner, "production", combo)},
                          {"objectives", core::Json::array({core::Json{{"itemId", "v2-run"}, {"role", "primary"}, {"met", false}}})}}
            .dump();
    };
    // The activation belongs to this account; what is foreign is the owner sealed into the
    // evidence, and that alone must keep the item open.
    result("foreign-evidence", "live-a", "prep-1", "phase-1", plan, outcome("someone-else"));
    // Builds new entries on every call, so the second read cannot inherit anything from the first
    // and has to find the new result in the database.
    auto loaded = [&] {
        std::vector<CachedRaceEntry> entries(1);
        entries[0].row.id = "race-1";
        auto db = harness_.service->db.lock();
        return attach_race_programmes(*db, kMarksAccount, clock_.wall_now(), entries, clock_.wall_now(), false);
    };
    EXPECT_TRUE(completed_items(loaded().races[0].programme->preparation).empty());
    // Activation, plan and the "met": false are the same as before. The mark that appears now can
    // therefore come from the evidence alone.
    result("own-evidence", "live-a", "prep-1", "phase-1", plan, outcome(kUserId));
    EXPECT_EQ(completed_items(loaded().races[0].programme->preparation), (std::vector<std::string>{"phase-1/v2-run"}));
}

TEST_F(ProgrammeMarksTest, TheMatchingRacesCarryTheLocalMarks) {
    // The cloud writes "iRacing" where the session holds the enum value; the race must match all
    // the same.
    backend_.route("GET", std::string(kRaceEventsPath),
                   FakeReply(200, core::Json::array({core::Json{{"id", "race-1"},
                                                                {"name", "Race"},
                                                                {"track", "Monza"},
                                                                {"car", "Car"},
                                                                {"sim", "iRacing"}}})
                                      .dump()));
    // Nothing is cached in this test, so the programme comes from this answer and the marks are
    // laid over what was just fetched. The car id is text and the track id a number here, while
    // the cached combo keeps both as text.
    core::Json row{{"id", "prep-1"},
                   {"race_event_id", "race-1"},
                   {"updated_at", "rev"},
                   {"phases", marks_phases()},
                   {"context_state", "confirmed"},
                   {"race", core::Json{{"sim", "iracing"}, {"source_car_id", "67"}, {"iracing_track_id", 341}}}};
    backend_.route("GET", std::string(kRacePreparationsPath), FakeReply(200, core::Json::array({row}).dump()));
    activation("live-a", kUserId, "prep-1");
    // The activation is for phase-1 but the run belongs to phase-2, and the expected mark is
    // "phase-2/q1": the phase of the result decides.
    result("met", "live-a", "prep-1", "phase-2", stored_plan_text("q1", 2), met_outcome("q1"));

    SessionRaceContext session;
    session.simulator = RaceSimKind::iracing;
    session.track_name = "Monza";
    session.car_name = "Car";
    auto matched = harness_.run(read_matching_races(*harness_.service, session));
    ASSERT_TRUE(matched);
    ASSERT_EQ(matched->size(), 1U);
    // The programme sits behind two layers that may each be empty, so both are checked before the
    // line below reaches through them.
    ASSERT_TRUE((*matched)[0].programme && *(*matched)[0].programme);
    EXPECT_EQ(completed_items((*(*matched)[0].programme)->preparation), (std::vector<std::string>{"phase-2/q1"}));
}

TEST(ProgrammePhaseReaders, ProgressStatusCompletionAndMarks) {
    // Takes a C string, so the formatted texts below are temporaries; they live until the end of
    // the full expression, which covers the parse.
    const auto phase_of = [](const char* text) { return build_programme_phase(core::Json::parse(text)); };
    // One completed primary (a), one open primary without the "completed" key (b) and one
    // completed condition (c). The counts below follow from these three.
    const auto items = R"([{"id":"a","completed":true,"measure":{"role":"primary"}},{"id":"b","measure":{"role":"primary"}},)"
                       R"({"id":"c","completed":true,"measure":{"role":"condition"}}])";
    // Without "purpose" the condition counts as well: 3 items, of which a and c are done.
    EXPECT_EQ(phase_item_progress(phase_of(fmt::format(R"({{"items":{}}})", items).c_str())), (PhaseItemProgress{3, 2}));
    // With "purpose" the primaries alone count: a and b, of which a is done.
    EXPECT_EQ(phase_item_progress(phase_of(fmt::format(R"({{"purpose":"x","items":{}}})", items).c_str())),
              (PhaseItemProgress{2, 1}));
    // An optional phase in this form asks for nothing, so it adds 0 of 0 to the progress.
    EXPECT_EQ(phase_item_progress(phase_of(fmt::format(R"({{"purpose":"x","isOptional":true,"items":{}}})", items).c_str())),
              (PhaseItemProgress{0, 0}));
    EXPECT_EQ(phase_item_progress(phase_of(fmt::format(R"({{"isOptional":true,"items":{}}})", items).c_str())),
              (PhaseItemProgress{3, 2}))
        << "optional only in the newer form";
    // Item b keeps the phase open; the completed condition plays no part in that.
    EXPECT_TRUE(phase_has_open_primary(phase_of(fmt::format(R"({{"items":{}}})", items).c_str())));
    // An id of the wrong type becomes empty text and does not throw.
    EXPECT_EQ(build_programme_phase(core::Json::parse(R"({"id":5})")).id, "");

    const struct {
        const char* completed_at;
        // Empty where the time is refused: zero, negative, far too large or given as text.
        // Fractions are rounded to the nearest whole number with halves going up, so 1234.5 and
        // 1234.6 both give 1235.
        std::optional<std::int64_t> read;
    } stamps[] = {{"0", {}}, {"-5", {}}, {"1e15", {}}, {R"("1234")", {}}, {"1234.6", 1235}, {"1234.5", 1235}};
    for (const auto& s : stamps) {
        const auto phase = phase_of(fmt::format(R"({{"status":"completed","completedAt":{}}})", s.completed_at).c_str());
        EXPECT_EQ(phase_completed_at(phase), s.read) << s.completed_at;
    }
    // The same kind of number counts for nothing while the status is not "completed".
    EXPECT_FALSE(phase_completed_at(phase_of(R"({"status":"active","completedAt":1234})")));

    const std::vector<core::Json> phases = {core::Json::parse(fmt::format(R"({{"id":"ph","items":{}}})", items))};
    // One mark that fits, one aimed at a condition and one for a phase that is not there; the last
    // two must be passed over without an error.
    const std::vector<CompletionMark> marks = {{"ph", "b"}, {"ph", "c"}, {"other", "a"}};
    const auto marked = apply_completed_marks(phases, marks);
    // Item b had no "completed" key, so the mark has to add it. The marks go into a returned copy,
    // which is why the const input can serve as the reference in the next checks.
    EXPECT_EQ(marked[0]["items"][1]["completed"], true);
    EXPECT_EQ(marked[0]["items"][2], phases[0]["items"][2]) << "a condition is never marked";
    EXPECT_EQ(apply_completed_marks(phases, {}), phases);
}

}  // namespace
}  // namespace zv::sync::programme_marks_testing
