// Programme results on their way out: the lists, the upload page and its
// state, and the identity a session presents for its results.

#include "storage/programmes/program_result_reads.hpp"

#include "program_fixtures.hpp"
#include "test_accounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::storage {
namespace {

using testing::kAlice;
using testing::program_activation_row;
using testing::program_result_row;

// Evidence that yields an identity: an integer version 2 and a combo whose sim is "lmu".
constexpr const char* kLmuV2Outcome =
    R"({"evidence":{"version":2,"combo":{"sim":"lmu","carId":"car-9","trackId":"spa","layoutId":"gp"}}})";

// A failed read is reported here and gives an empty list, so a test that expects no ids still
// fails on an error.
std::vector<std::string> ids_of(const Result<std::vector<ProgramResultRecord>>& records) {
    EXPECT_TRUE(records) << records.error().text();
    std::vector<std::string> ids;
    if (records) {
        for (const auto& r : *records) ids.push_back(r.id);
    }
    return ids;
}

// The helpers make sessions and activations that belong to alice in "prod", the account the reads
// are asked for. Other accounts are spelled out in the tests.
class ProgramResultReads : public ::testing::Test {
protected:
    // Accepted by the cloud unless the cells say otherwise, because results of an unaccepted
    // session don't reach the upload page.
    void alice_session(std::string_view id, const testing::Cells& cells = {}) {
        db.session(id, testing::merged({{"owner_user_id", "alice"}, {"owner_environment", "prod"},
                                        {"cloud_accepted", std::int64_t{1}}},
                                       cells));
    }
    void alice_activation(std::string_view live) {
        program_activation_row(db, live, {{"owner_user_id", "alice"}, {"owner_environment", "prod"}});
    }

    testing::SeededDatabase db;
};

TEST_F(ProgramResultReads, SessionListGroupsByLiveSessionInOpeningOrder) {
    alice_session("s");
    // "z-live" opened first, so its stints come first although its ids sort last.
    program_result_row(db, "a1", "a-live", {{"session_id", "s"}, {"opened_at", "2025-01-01T10:20:00+00:00"}});
    // Opened before a1 but is stint 2: within a live session the stints come in stint order, not
    // by opening time.
    program_result_row(db, "a2", "a-live", {{"session_id", "s"}, {"stint_index", std::int64_t{2}},
                                            {"opened_at", "2025-01-01T10:05:00+00:00"}});
    // By text, 10:10 would come after the 10:05 of a2 and put "a-live" first. As an instant it is
    // 08:10Z, the earliest of the three.
    program_result_row(db, "z1", "z-live", {{"session_id", "s"}, {"stint_index", std::int64_t{3}},
                                            {"opened_at", "2025-01-01T10:10:00+02:00"}});  // 08:10Z
    EXPECT_EQ(ids_of(session_program_results(db.db(), "s", kAlice)), (std::vector<std::string>{"z1", "a1", "a2"}));
    EXPECT_TRUE(ids_of(session_program_results(db.db(), "s", std::nullopt)).empty())
        << "signed out sees only sessions of no account";

    auto records = session_program_results(db.db(), "s", kAlice);
    const ProgramResultRecord& z1 = records->front();
    EXPECT_EQ(z1.opened_at, *core::parse_rfc3339("2025-01-01T08:10:00Z"));
    EXPECT_EQ(z1.stint_index, 3);
    EXPECT_EQ(z1.close_reason, "attemptsExhausted");

    // One unreadable time fails the whole list, with the column named in the error, instead of
    // dropping the row silently.
    db.exec("UPDATE program_results SET closed_at = 'yesterday' WHERE id = 'a2'");
    auto broken = session_program_results(db.db(), "s", kAlice);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find("closed_at"), std::string::npos) << broken.error().text();
}

// These results have no session, so the account can come only from the activation of their live
// session.
TEST_F(ProgramResultReads, UnlinkedAndPreparationLists) {
    alice_activation("mine");
    program_activation_row(db, "theirs", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    const auto now = *core::parse_rfc3339("2025-01-01T12:00:00Z");
    program_result_row(db, "old", "mine", {{"closed_at", "2025-01-01T10:59:00+00:00"}});
    program_result_row(db, "recent", "mine", {{"closed_at", "2025-01-01T11:01:00+00:00"}, {"run", std::int64_t{2}}});
    program_result_row(db, "older", "mine", {{"closed_at", "2025-01-01T09:00:00+00:00"}, {"run", std::int64_t{3}}});
    program_result_row(db, "bobs", "theirs", {{"closed_at", "2025-01-01T09:00:00+00:00"}});
    // The cutoff is 11:00: "old" closed at 10:59 and is listed, "recent" closed at 11:01 and is
    // not. The latest closed comes first.
    EXPECT_EQ(ids_of(unlinked_program_results(db.db(), "alice", "prod", now - std::chrono::hours(1), 50)),
              (std::vector<std::string>{"old", "older"}))
        << "closed 59 minutes ago is still too recent";
    // With the cutoff at 12:00 three of alice's results qualify, and the limit of 1 keeps the
    // latest.
    EXPECT_EQ(ids_of(unlinked_program_results(db.db(), "alice", "prod", now, 1)), (std::vector<std::string>{"recent"}));

    // Bob's result gets the same preparation too, so its absence below shows that the account is
    // checked as well as the preparation id.
    db.exec("UPDATE program_results SET origin = 'preparation', preparation_id = 'prep'");
    db.exec("UPDATE program_results SET is_synced = 2 WHERE id = 'older'");
    // "older" is missing because of its state 2. Here "old" precedes "recent", the reverse of the
    // unlinked list.
    EXPECT_EQ(ids_of(preparation_program_results(db.db(), "prep", "alice", "prod", 500)),
              (std::vector<std::string>{"old", "recent"}));
}

// Each row that must stay off the page fails for one reason: session not accepted, held,
// activation of another user or environment, already rejected, or unlinked.
TEST_F(ProgramResultReads, UploadPageAndState) {
    alice_session("ok");
    alice_session("unaccepted", {{"cloud_accepted", std::int64_t{0}}});
    alice_session("held");
    alice_activation("mine");
    program_activation_row(db, "bobs", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    program_activation_row(db, "other-env", {{"owner_user_id", "alice"}, {"owner_environment", "dev"}});
    program_activation_row(db, "no-owner", {});
    program_result_row(db, "r-ok", "mine", {{"session_id", "ok"}});
    // An activation without an owner, or none at all as in the next row, doesn't block the upload;
    // the session's account is enough. The stint indexes differ because these results share the
    // session "ok".
    program_result_row(db, "r-no-owner", "no-owner", {{"session_id", "ok"}, {"stint_index", std::int64_t{2}}});
    program_result_row(db, "r-no-activation", "none", {{"session_id", "ok"}, {"stint_index", std::int64_t{3}}});
    program_result_row(db, "r-unaccepted", "mine-2", {{"session_id", "unaccepted"}});
    program_result_row(db, "r-held", "mine-3", {{"session_id", "held"}});
    program_result_row(db, "r-bob", "bobs", {{"session_id", "ok"}, {"stint_index", std::int64_t{4}}});
    program_result_row(db, "r-dev", "other-env", {{"session_id", "ok"}, {"stint_index", std::int64_t{5}}});
    program_result_row(db, "r-rejected", "mine-4", {{"session_id", "ok"}, {"stint_index", std::int64_t{6}},
                                                    {"sync_rejected", "bad"}});
    program_result_row(db, "r-unlinked", "mine-5");

    const std::vector<std::string> held = {"held"};
    EXPECT_EQ(ids_of(program_results_ready_for_upload(db.db(), "alice", "prod", held)),
              (std::vector<std::string>{"r-no-activation", "r-no-owner", "r-ok"}));

    // Each of the three results on the page leaves it by a different way: rejected, uploaded, or
    // marked never to upload. The page is then empty.
    EXPECT_TRUE(*reject_program_result(db.db(), "r-ok", "identity"));
    EXPECT_EQ(*mark_program_result_uploaded(db.db(), "r-no-owner"), 1);
    EXPECT_FALSE(*reject_program_result(db.db(), "r-no-owner", "late")) << "an uploaded result is not rejected";
    EXPECT_EQ(*mark_program_result_never_upload(db.db(), "r-no-activation"), 1);
    // The second mark changes nothing and returns 0, so repeating it is harmless.
    EXPECT_EQ(*mark_program_result_never_upload(db.db(), "r-no-activation"), 0);
    EXPECT_TRUE(ids_of(program_results_ready_for_upload(db.db(), "alice", "prod", held)).empty());

    // Runs start at 10 to stay clear of the run 1 that "r-ok" already uses in this session and
    // stint.
    for (int i = 0; i < 60; ++i) {
        program_result_row(db, "bulk-" + std::to_string(100 + i), "mine-bulk",
                           {{"session_id", "ok"}, {"run", std::int64_t{10 + i}}});
    }
    // With nothing held, "r-held" is ready as well, so 61 results wait and the page stops at 50.
    EXPECT_EQ(ids_of(program_results_ready_for_upload(db.db(), "alice", "prod", {})).size(), 50U);
}

TEST_F(ProgramResultReads, RemovedSessionNeverSendsItsResults) {
    // The session is accepted and owned as usual, which leaves its state 2 as the reason its
    // results are held back.
    alice_session("removed", {{"is_synced", std::int64_t{2}}, {"sim", "lmu"}});
    testing::expect_programme_paths_skip_tombstone(db, "removed");
}

TEST_F(ProgramResultReads, LmuIdentityFromSourceIdsElseFirstVersion2Result) {
    EXPECT_EQ(outcome_lmu_identity("lmu", kLmuV2Outcome), (core::SourceIdentityParts{"car-9", "spa", "gp"}));
    // The sim passed in must agree with the evidence, even when the combo itself is complete.
    EXPECT_FALSE(outcome_lmu_identity("iracing", kLmuV2Outcome));
    EXPECT_FALSE(outcome_lmu_identity("lmu", R"({"evidence":{"version":1,"combo":{"sim":"lmu","carId":"a","trackId":"b","layoutId":"c"}}})"));
    // The version has to be a JSON integer; 2.0 is refused although it equals 2.
    EXPECT_FALSE(outcome_lmu_identity("lmu", R"({"evidence":{"version":2.0,"combo":{"sim":"lmu","carId":"a","trackId":"b","layoutId":"c"}}})"));
    EXPECT_FALSE(outcome_lmu_identity("lmu", "not json"));

    alice_session("lmu", {{"sim", "lmu"}, {"source_car_id", "c"}, {"source_track_id", "t"}, {"source_layout_id", "l#2"}});
    // The stored identity joins its parts with the byte 0x1f. A hex escape takes in every hex
    // digit after it, so a part starting with 0-9 or a-f would need the literal split there.
    alice_session("lmu-ok", {{"sim", "lmu"}, {"source_car_id", "c"}, {"source_track_id", "t"}, {"source_layout_id", "l"},
                             {"cloud_source_identity", "c\x1ft\x1fl"}});
    alice_session("ir", {{"car_id", std::int64_t{0}}, {"track_id", std::int64_t{0}}});
    // This track id is left out of the expected identity while the car id is kept, so an identity
    // may be partial.
    alice_session("ir-ok", {{"car_id", std::int64_t{42}}, {"track_id", std::int64_t{1'000'000'000}}});

    // Dereferences the outer result, so the read must succeed. An unknown session such as
    // "missing" is an empty identity and not an error.
    auto identity = [&](const char* id) { return *session_program_identity(db.db(), id); };
    EXPECT_FALSE(identity("lmu")) << "'#' in the layout and no version-2 result";
    EXPECT_FALSE(identity("ir"));
    EXPECT_FALSE(identity("missing"));
    EXPECT_EQ(identity("ir-ok"), (core::SourceIdentityParts{"42", std::nullopt, std::nullopt}));
    EXPECT_EQ(identity("lmu-ok"), (core::SourceIdentityParts{"c", "t", "l"}));

    // Created before "v2" but carries version 1 evidence, so it is passed over.
    program_result_row(db, "v1", "l1", {{"session_id", "lmu"}, {"sim", "lmu"}, {"created_at", "2025-01-01T10:00:00+00:00"},
                                        {"outcome_json", R"({"evidence":{"version":1}})"}});
    program_result_row(db, "v2", "l2", {{"session_id", "lmu"}, {"sim", "lmu"}, {"run", std::int64_t{2}},
                                        {"outcome_json", kLmuV2Outcome}});
    // The earliest of the three by created_at and complete in form, yet it must not supply the
    // identity, because it was rejected.
    program_result_row(db, "v2-rejected", "l3", {{"session_id", "lmu"}, {"sim", "lmu"}, {"sync_rejected", "x"}, {"run", std::int64_t{3}},
                                                 {"created_at", "2025-01-01T09:00:00+00:00"},
                                                 {"outcome_json", R"({"evidence":{"version":2,"combo":{"sim":"lmu","carId":"x","trackId":"y","layoutId":"z"}}})"}});
    EXPECT_EQ(identity("lmu"), (core::SourceIdentityParts{"car-9", "spa", "gp"}));

    // The result names car-9, but the session's own source ids win, and they already match the
    // identity stored for the cloud.
    program_result_row(db, "ok-v2", "l4", {{"session_id", "lmu-ok"}, {"sim", "lmu"}, {"outcome_json", kLmuV2Outcome}});
    auto pending = pending_program_result_uploads(db.db(), "alice", "prod");
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_EQ(*pending, (std::vector<PendingIdentitySession>{
                            {"lmu", "lmu", {"car-9", "spa", "gp"}, false}}))
        << "lmu-ok already carries its identity";
    EXPECT_EQ(*session_cloud_source_identity(db.db(), "lmu-ok"), "c\x1ft\x1fl");
    // Listing "lmu" as pending doesn't store the identity on the session; the column is still
    // null.
    EXPECT_FALSE(*session_cloud_source_identity(db.db(), "lmu"));
}

}  // namespace
}  // namespace zv::storage
