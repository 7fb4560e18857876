// Programme activations, their session links and the reads that preparation
// progress and run numbering rely on.

#include "storage/programmes/program_activations.hpp"

#include "program_fixtures.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::preparation_activation_row;
using testing::program_activation_row;
using testing::program_result_row;

class ProgramActivations : public ::testing::Test {
protected:
    // The live session ids in the order the query gives them. An error records a failure and
    // yields an empty list, so an expected empty list cannot hide it.
    std::vector<std::string> needing_links() {
        auto rows = activations_needing_links(db.db());
        EXPECT_TRUE(rows) << rows.error().text();
        std::vector<std::string> ids;
        for (const auto& row : rows.value_or(std::vector<ActivationNeedingLinks>{})) ids.push_back(row.live_session_id);
        return ids;
    }
    // Runs one linking pass and returns how many links it filed. An error gives -1, which cannot
    // be mistaken for a pass that filed nothing.
    int link() {
        auto filed = link_activations_to_sessions(db.db(), db.clock);
        EXPECT_TRUE(filed) << filed.error().text();
        return filed.value_or(-1);
    }
    // Dereferences the result unchecked, so call it only for a link that must exist.
    // activation_link_exists is the way to test for absence.
    std::string link_state(const std::string& live, const std::string& session) {
        return *db.db().query_value<std::string>(
            "SELECT link_state FROM program_activation_sessions WHERE live_session_id = ?1 AND session_id = ?2", live,
            session);
    }

    testing::SeededDatabase db;
};

TEST_F(ProgramActivations, InsertSetsLinkStateByOrigin) {
    // The two origins fill opposite fields: a preset carries its preset id and none of the last
    // four, while a preparation leaves the preset empty and gives race, practice type, preparation
    // and phase.
    ProgramActivation preset{"p", "u1", "prod", "iracing", "scope", "Car", "Track", "preset", "preset-1",
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ProgramActivation prep{"q", "u1", "prod", "iracing", "scope", "Car", "Track", "preparation", std::nullopt,
                           "race-1", "fp2", "prep-1", "phase-1"};
    ASSERT_TRUE(insert_program_activation(db.db(), preset, db.clock));
    ASSERT_TRUE(insert_program_activation(db.db(), prep, db.clock));
    EXPECT_EQ(db.value<std::string>("SELECT link_state FROM program_activations WHERE live_session_id = 'p'"), "none");
    // The activation time comes from the test clock, as the record itself has no field for it.
    EXPECT_EQ(db.value<std::string>("SELECT link_state || ' ' || activated_at FROM program_activations WHERE live_session_id = 'q'"),
              "pending 2025-01-01T00:00:00+00:00");
    EXPECT_EQ(needing_links(), (std::vector<std::string>{"q"})) << "a preset never needs links";
    EXPECT_EQ(*activation_practice_type(db.db(), "q"), "fp2");
    // The dereference reaches an inner optional: the read succeeds and finds no practice type.
    EXPECT_FALSE(*activation_practice_type(db.db(), "p"));

    // A second insert under the same live session id is refused and does not replace the first.
    auto again = insert_program_activation(db.db(), preset, db.clock);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation));
    ProgramActivation half = prep;
    half.live_session_id = "half";
    half.phase_id.reset();
    EXPECT_FALSE(insert_program_activation(db.db(), half, db.clock)) << "a preparation needs all four ids";
}

TEST_F(ProgramActivations, WindowOpensTenMinutesBeforeTheSessionStart) {
    // The activation is at 10:00. A start at 10:08 opens its window at 09:58 and matches, 10:11
    // opens at 10:01 and is too late, and 10:10 opens at exactly 10:00, which still counts.
    // Separate car names keep the three cases from mixing.
    db.session("s-0808", {{"started_at", "2025-01-01T10:08:00+00:00"}, {"ended_at", "2025-01-01T11:00:00+00:00"}});
    db.session("s-1011", {{"started_at", "2025-01-01T10:11:00+00:00"}, {"ended_at", "2025-01-01T11:00:00+00:00"},
                          {"car_name", "Late car"}});
    db.session("s-1010", {{"started_at", "2025-01-01T10:10:00+00:00"}, {"ended_at", "2025-01-01T11:00:00+00:00"},
                          {"car_name", "Edge car"}});
    const char* at = "2025-01-01T10:00:00+00:00";
    EXPECT_EQ(*activation_window_sessions(db.db(), "iracing", "Car", "Track", at), (std::vector<std::string>{"s-0808"}));
    EXPECT_TRUE(activation_window_sessions(db.db(), "iracing", "Late car", "Track", at)->empty());
    EXPECT_EQ(activation_window_sessions(db.db(), "iracing", "Edge car", "Track", at)->size(), 1U);
    // 12:00+01:00 is 11:00Z, so times are compared as instants and not as text, and the closing
    // edge of the window is included as well.
    EXPECT_EQ(activation_window_sessions(db.db(), "iracing", "Car", "Track", "2025-01-01T12:00:00+01:00")->size(), 1U)
        << "11:00Z is the session's end";

    // No result row names a session here, so the link can come only from the time window. An
    // activation without an owner can still be linked that way.
    preparation_activation_row(db, "a", "u1", {{"owner_user_id", nullptr}, {"owner_environment", nullptr}});
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(link_state("a", "s-0808"), "pending");
    // A pending link is enough to take the activation off the list; it need not be applied yet.
    EXPECT_TRUE(needing_links().empty());
}

TEST_F(ProgramActivations, WindowLinksOnlyOneUnclaimedSession) {
    db.session("one", {{"ended_at", "2025-01-01T11:00:00+00:00"}});
    db.session("two", {{"ended_at", "2025-01-01T11:00:00+00:00"}});
    preparation_activation_row(db, "ambiguous", "u1");
    EXPECT_EQ(link(), 0) << "two sessions in the window";

    db.exec("DELETE FROM sessions WHERE id = 'two'");
    // With "two" gone the window is no longer ambiguous, but a result of another activation now
    // names "one". That claim alone must block the link.
    program_result_row(db, "claim", "other-live", {{"session_id", "one"}});
    LogCapture log;
    EXPECT_EQ(link(), 0);
    EXPECT_TRUE(log.contains("[programme] the activation's window names a session another activation claims; not linked"));
    // A refused link leaves no row behind, so the activation stays on the list and can be linked
    // once the claim or the ambiguity is gone.
    EXPECT_EQ(needing_links(), (std::vector<std::string>{"ambiguous"})) << "retried next pass";
}

TEST_F(ProgramActivations, ResultSessionsAreLinkedUnlessOfAnotherAccountOrRace) {
    db.session("mine", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    db.session("raced", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}, {"race_event_id", "race-9"}});
    db.session("bobs", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    preparation_activation_row(db, "a", "u1");
    program_result_row(db, "r1", "a", {{"session_id", "mine"}});
    program_result_row(db, "r2", "a", {{"session_id", "raced"}, {"run", std::int64_t{2}}});
    program_result_row(db, "r3", "a", {{"session_id", "bobs"}, {"run", std::int64_t{3}}});
    // This read does not filter by account, so bob's session is included. Leaving it out is the
    // job of the linking pass below.
    EXPECT_EQ(*activation_result_sessions(db.db(), "a"), (std::vector<std::string>{"bobs", "mine", "raced"}));

    LogCapture log;
    // "mine" and "raced" are filed, and a conflict counts as a filed link too. "bobs" is skipped
    // without a row.
    EXPECT_EQ(link(), 2);
    EXPECT_EQ(link_state("a", "mine"), "pending");
    // The session already has race-9 while the activation is for race-1, so the link is recorded
    // as a conflict and the session's own race wins.
    EXPECT_EQ(link_state("a", "raced"), "conflict");
    EXPECT_TRUE(log.contains("the session is already linked to another race; the programme's link is not applied"));
    EXPECT_TRUE(log.contains("a programme activation's session belongs to another account; not linked"));
    EXPECT_FALSE(*activation_link_exists(db.db(), "a", "bobs"));
    EXPECT_EQ(needing_links(), (std::vector<std::string>{"a"})) << "the skipped session keeps it qualifying";

    // Both calls return the number of rows changed. Zero means the stored state was kept, which
    // lets a later pass repeat them without undoing a decision.
    EXPECT_EQ(*settle_activation_link(db.db(), "a", "raced", "applied", "t"), 0) << "a conflict is final";
    EXPECT_EQ(*insert_activation_link(db.db(), "a", "mine", "conflict", "t"), 0) << "an existing link stays";

    auto pending = pending_activation_links(db.db(), "u1", "prod");
    ASSERT_TRUE(pending);
    // The conflict on "raced" is left out, and each entry carries the activation's race, practice
    // type, preparation and phase, so the caller needs no second lookup.
    EXPECT_EQ(*pending, (std::vector<PendingActivationLink>{{"a", "mine", "race-1", "fp1", "prep-1", "phase-1"}}));
    EXPECT_TRUE(pending_activation_links(db.db(), "bob", "prod")->empty());
}

TEST_F(ProgramActivations, ApplyingALinkTagsTheSessionWithItsPhase) {
    // Three starting points: "s" is synced and already has the phase, "t" is synced without one,
    // and "gone" has is_synced 2, the mark of a session removed in the cloud.
    db.session("s", {{"is_synced", std::int64_t{1}}, {"preparation_phase_id", "phase-1"}});
    db.session("t", {{"is_synced", std::int64_t{1}}});
    db.session("gone", {{"is_synced", std::int64_t{2}}});
    preparation_activation_row(db, "a", "u1");
    for (const char* s : {"s", "t", "gone"}) ASSERT_TRUE(insert_activation_link(db.db(), "a", s, "pending", "t0"));

    const auto synced = [&](const char* id) {
        return *db.db().query_value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = ?1", id);
    };
    ASSERT_TRUE(apply_activation_link(db.db(), "a", "s", "phase-1", db.clock));
    EXPECT_EQ(synced("s"), 1) << "same phase: no new upload";
    ASSERT_TRUE(apply_activation_link(db.db(), "a", "t", "phase-1", db.clock));
    // The phase is new to this session, so its uploaded copy is out of date and is_synced goes
    // from 1 back to 0.
    EXPECT_EQ(synced("t"), 0) << "new phase: uploaded again";
    ASSERT_TRUE(apply_activation_link(db.db(), "a", "gone", "phase-1", db.clock));
    // The phase is new here too, but the reset must not touch a 2, or the removed session would be
    // uploaded again.
    EXPECT_EQ(synced("gone"), 2) << "removed in the cloud stays removed";
    EXPECT_EQ(link_state("a", "t"), "applied");
    // The link was inserted with "t0", so this shows that applying it stamps the time from the
    // clock.
    EXPECT_EQ(db.value<std::string>("SELECT link_updated_at FROM program_activation_sessions WHERE session_id = 't'"),
              "2025-01-01T00:00:00+00:00");

    // Applying the link wrote the phase alone; the other two facts are still empty. An unknown
    // session below gives an empty optional and not an error.
    EXPECT_EQ(*session_race_facts(db.db(), "t"), (SessionRaceFacts{std::nullopt, std::nullopt, "phase-1"}));
    EXPECT_FALSE(*session_race_facts(db.db(), "missing"));
}

TEST_F(ProgramActivations, VanishedSessionsTakeTheirLinksWithThem) {
    db.session("s");
    preparation_activation_row(db, "a", "u1");
    ASSERT_TRUE(insert_activation_link(db.db(), "a", "s", "pending", "t0"));
    EXPECT_TRUE(needing_links().empty());
    db.exec("DELETE FROM sessions WHERE id = 's'");
    // The link row goes with its session, with no separate clean-up call.
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM program_activation_sessions"), 0);
    // Without the link the activation qualifies again, so a later pass can find it another
    // session.
    EXPECT_EQ(needing_links(), (std::vector<std::string>{"a"}));
    auto dangling = insert_activation_link(db.db(), "a", "s", "pending", "t1");
    ASSERT_FALSE(dangling) << "a link to a missing session is refused";
    EXPECT_TRUE(dangling.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation));
    // The lookup succeeds with nothing found, which is how a caller can tell a vanished session
    // from a failed query.
    EXPECT_FALSE(*session_owner_and_race(db.db(), "s"));
}

TEST_F(ProgramActivations, CarryV2EvidenceOnlyForVersion2) {
    const std::string plan = R"({"stint":{"index":1},"a":true})";
    // Evidence of version 1 adds nothing. The plan is still parsed and written again, so its
    // members come out sorted by name: "a" now stands before "stint".
    EXPECT_EQ(carry_v2_evidence(plan, R"({"evidence":{"version":1}})", "u1", "prod"), R"({"a":true,"stint":{"index":1}})");
    // Version 2 adds three members to the plan: the evidence, taken without change of content, and
    // the owner and environment from the arguments.
    EXPECT_EQ(carry_v2_evidence(plan, R"({"evidence":{"version":2,"ownerId":"u1"}})", "u1", "prod"),
              R"({"_v2Environment":"prod","_v2Evidence":{"ownerId":"u1","version":2},"_v2Owner":"u1","a":true,)"
              R"("stint":{"index":1}})");
    // A plan that does not parse gives "null" even when there is version 2 evidence, so the
    // evidence is not stored on its own.
    EXPECT_EQ(carry_v2_evidence("not json", R"({"evidence":{"version":2}})", "u1", "prod"), "null");
    // An outcome that is an array has no evidence member to look at, so it is treated like one
    // without version 2.
    EXPECT_EQ(carry_v2_evidence(plan, "[2]", "u1", "prod"), R"({"a":true,"stint":{"index":1}})");
}

TEST_F(ProgramActivations, RunNumbersHistoryAndMetItems) {
    program_activation_row(db, "p1", {{"session_scope", "scope-1"}, {"activated_at", "2025-01-01T09:00:00+00:00"}});
    program_result_row(db, "a", "p1", {{"run", std::int64_t{4}}});
    program_result_row(db, "b", "p2", {{"run", std::int64_t{9}}, {"closed_at", "2024-12-30T00:00:00+00:00"},
                                       {"car_name", nullptr}});
    const auto since = *core::parse_rfc3339("2025-01-01T00:00:00Z");
    // Run 9 is higher but was closed on 2024-12-30, before the cutoff, and has no car name, so 4
    // is the latest. With no matching run, as for "lmu", the number is 0.
    EXPECT_EQ(*latest_program_run(db.db(), "iracing", std::string("Car"), std::string("Track"), since, std::nullopt), 4);
    EXPECT_EQ(*latest_program_run(db.db(), "lmu", std::string("Car"), std::string("Track"), since, std::nullopt), 0);
    // Asking without a car finds the row whose car is NULL, and the earlier cutoff lets it in. A
    // plain SQL "=" would not match NULL, and the result would be 0 instead of 9.
    EXPECT_EQ(*latest_program_run(db.db(), "iracing", std::nullopt, std::string("Track"),
                                  *core::parse_rfc3339("2024-01-01T00:00:00Z"), std::nullopt),
              9)
        << "names compare NULL-equal";

    ProgramRunFilter filter{"iracing", "scope-1", "preset", std::nullopt, std::nullopt, "preset-1", std::nullopt,
                            std::nullopt, since};
    auto history = program_run_history(db.db(), filter);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1U);
    EXPECT_EQ(history->front().run, 4);
    // The result carries no such owner, so setting one in the filter excludes it. Left empty, the
    // filter found it.
    filter.owner = "u1";
    EXPECT_TRUE(program_run_history(db.db(), filter)->empty());

    preparation_activation_row(db, "prep", "u1");
    // "c1" is met but has the role "condition", so it must not appear among the met items; "i1" is
    // primary and does.
    const char* met = R"({"objectives":[{"itemId":"i1","role":"primary","met":true},{"itemId":"c1","role":"condition","met":true}]})";
    // Version 2 evidence makes a primary item count even with "met" false. The same objective
    // without that evidence, in the text below, does not count.
    const char* unmet_v2 = R"({"evidence":{"version":2},"objectives":[{"itemId":"i2","role":"primary","met":false}]})";
    const char* unmet = R"({"objectives":[{"itemId":"i3","role":"primary","met":false}]})";
    const testing::Cells prep = {{"origin", "preparation"}, {"preparation_id", "prep-1"}, {"phase_id", "phase-1"}};
    program_result_row(db, "m1", "prep", testing::merged(prep, {{"outcome_json", met}, {"is_synced", std::int64_t{1}}}));
    program_result_row(db, "m2", "prep", testing::merged(prep, {{"outcome_json", unmet_v2}, {"run", std::int64_t{2}},
                                                                 {"outcome", "missed"}}));
    program_result_row(db, "m3", "prep", testing::merged(prep, {{"outcome_json", unmet}, {"run", std::int64_t{3}}}));
    auto items = preparation_met_items(db.db(), "prep-1", "u1", "prod");
    ASSERT_TRUE(items) << items.error().text();
    // i1 comes from m1 and i2 from m2, while i3 is dropped. m2's outcome is set to "missed", so i2
    // is listed without a perfect run.
    ASSERT_EQ(items->size(), 2U);
    EXPECT_EQ(items->at(0).item_id, "i1");
    EXPECT_TRUE(items->at(0).any_perfect);
    EXPECT_EQ(items->at(1).item_id, "i2");
    EXPECT_FALSE(items->at(1).any_perfect);
    EXPECT_TRUE(preparation_met_items(db.db(), "prep-1", "bob", "prod")->empty());
    auto unsynced = preparation_unsynced_met_items(db.db(), "prep-1", "u1", "prod");
    ASSERT_TRUE(unsynced);
    // m1 is marked as synced and drops out, leaving i2. m3 still adds nothing, because its item
    // does not count as met in the first place.
    ASSERT_EQ(unsynced->size(), 1U);
    EXPECT_EQ(unsynced->front().item_id, "i2");
}

}  // namespace
}  // namespace zv::storage
