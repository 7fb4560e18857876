// The signed-in account held in the connection and the clauses that filter by it.

#include "test_accounts.hpp"
#include "storage/account_scope.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::SeededDatabase;

using testing::kAlice;

// Each test runs on its own SeededDatabase, because gtest builds a new fixture object per test. An
// account set in one test is therefore gone in the next.
class AccountScopeTest : public ::testing::Test {
protected:
    // Ids of the rows a condition selects, in id order.
    std::string ids(std::string_view table, const std::string& condition, const std::optional<AccountScope>& scope) {
        // The table name and condition are spliced in as SQL text and only the account is bound.
        // The inner SELECT sorts and the outer one joins, so the expected strings below list ids
        // in text order.
        auto stmt = s.db().prepare("SELECT group_concat(id, ',') FROM (SELECT " + std::string(table) +
                                   ".id FROM " + std::string(table) + " WHERE " + condition + " ORDER BY 1)");
        EXPECT_TRUE(stmt) << stmt.error().text();
        // The scope given here must be the one the condition was built with: a signed-out clause
        // has no :owner to bind, which the last test of this fixture relies on.
        EXPECT_TRUE(stmt->bind_named(account_scope_params(scope)));
        // An aggregate without GROUP BY yields one row even when nothing matches, so a step
        // without a row is a failure here.
        EXPECT_EQ(stmt->step(), true);
        // group_concat over no rows is NULL, so an empty selection comes back as "".
        return stmt->get<std::optional<std::string>>(0)->value_or("");
    }

    SeededDatabase s;
};

TEST_F(AccountScopeTest, TheScopeIsHeldForTheConnectionAndReplacedWhole) {
    // Never set since the open: absent, not an error.
    EXPECT_EQ(active_account_scope(s.db()).value(), std::optional<AccountScope>{});

    ASSERT_TRUE(set_active_account_scope(s.db(), AccountScope{"bob", "dev"}));
    ASSERT_TRUE(set_active_account_scope(s.db(), kAlice));
    EXPECT_EQ(active_account_scope(s.db()).value(), std::optional<AccountScope>(kAlice));
    // The second set must replace bob's row, not add to it: the insert below reads the table with
    // LIMIT 1 and could otherwise pick the wrong account.
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM temp.account_scope"), 1);

    // A session recorded while signed in takes the account from the table.
    const std::string insert_owned =
        "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
        "owner_environment) VALUES ('%', 't', 'c', 'p', 'x', 'x', (SELECT owner FROM temp.account_scope LIMIT 1), "
        "(SELECT env FROM temp.account_scope LIMIT 1))";
    // Each call fills the '%' of a fresh copy, so the template can be used for both ids.
    auto with_id = [&](std::string id) {
        std::string sql = insert_owned;
        sql.replace(sql.find('%'), 1, id);
        return sql;
    };
    s.exec(with_id("in"));
    // With no account the subselects of the insert find no row and give NULL, so session "out" is
    // stored without an owner.
    ASSERT_TRUE(set_active_account_scope(s.db(), std::nullopt));
    EXPECT_EQ(active_account_scope(s.db()).value(), std::optional<AccountScope>{});
    s.exec(with_id("out"));
    EXPECT_EQ(s.value<std::string>("SELECT group_concat(id || ':' || COALESCE(owner_user_id, 'NULL') || ':' || "
                                   "COALESCE(owner_environment, 'NULL'), ',') FROM (SELECT * FROM sessions ORDER BY id)"),
              "in:alice:prod,out:NULL:NULL");
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(AccountScopeTest, AFailedChangeKeepsThePreviousScope) {
    ASSERT_TRUE(set_active_account_scope(s.db(), kAlice));
    // RAISE(ABORT) undoes only the statement that fired it. If the change removes the old row
    // before inserting, Alice survives only when the whole change is rolled back, and the next
    // checks ask for that.
    s.exec("CREATE TEMP TRIGGER refuse_scope BEFORE INSERT ON account_scope BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(set_active_account_scope(s.db(), AccountScope{"bob", "dev"}));
    EXPECT_EQ(active_account_scope(s.db()).value(), std::optional<AccountScope>(kAlice));
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(AccountScopeTest, ClausesSelectTheAccountsRows) {
    // a2 shares only the user with Alice's scope and b1 only the environment, so a clause that
    // compares just one of the two would select a row too many.
    s.session("a1", {{"owner_user_id", "alice"}, {"owner_environment", "prod"}});
    s.session("a2", {{"owner_user_id", "alice"}, {"owner_environment", "dev"}});
    s.session("b1", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    s.session("none", {});
    s.session("gone", {{"owner_user_id", "alice"}, {"owner_environment", "prod"}, {"is_synced", std::int64_t{2}}});
    for (const char* session : {"a1", "a2", "b1", "none", "gone"}) s.lap(std::string("lap-") + session, session);

    EXPECT_EQ(ids("sessions", account_scope_clause("sessions", kAlice), kAlice), "a1,gone");
    // Signed out, the two clauses part ways: account_scope_clause selects every session, while
    // owner_scope_clause selects only those without an owner.
    EXPECT_EQ(ids("sessions", account_scope_clause("sessions", std::nullopt), std::nullopt), "a1,a2,b1,gone,none");
    EXPECT_EQ(ids("sessions", owner_scope_clause("sessions", kAlice), kAlice), "a1,gone");
    EXPECT_EQ(ids("sessions", owner_scope_clause("sessions", std::nullopt), std::nullopt), "none");
    EXPECT_EQ(ids("laps", scoped_session_id_clause("laps.session_id", kAlice), kAlice), "lap-a1,lap-gone");
    EXPECT_EQ(ids("laps", scoped_session_id_clause("laps.session_id", std::nullopt), std::nullopt),
              "lap-a1,lap-a2,lap-b1,lap-gone,lap-none");
    // Laps of sessions removed in the cloud never count, signed in or out.
    EXPECT_EQ(ids("laps", lap_scope_clause(kAlice), kAlice), "lap-a1");
    EXPECT_EQ(ids("laps", lap_scope_clause(std::nullopt), std::nullopt), "lap-a1,lap-a2,lap-b1,lap-none");

    // An account value is only ever a bound value.
    const AccountScope hostile{"x' OR '1'='1", "prod"};
    // Spliced into the SQL, this user id would turn the condition true and list sessions; as a
    // bound value it matches no owner.
    EXPECT_EQ(ids("sessions", account_scope_clause("sessions", hostile), hostile), "");
}

TEST_F(AccountScopeTest, AScopedParameterTheStatementDoesNotHoldIsRefused) {
    // The clause is built signed out but bound with Alice's parameters. The mismatch has to
    // surface as an error, since a silently skipped parameter would count the sessions of other
    // accounts too.
    auto stmt = s.db().prepare("SELECT COUNT(*) FROM sessions WHERE " + account_scope_clause("sessions", std::nullopt));
    ASSERT_TRUE(stmt);
    auto bound = stmt->bind_named(account_scope_params(kAlice));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().other_error()->kind, OtherErrorKind::invalid_parameter);
    EXPECT_EQ(bound.error().text(), "Invalid parameter name: :owner");
}

}  // namespace
}  // namespace zv::storage
