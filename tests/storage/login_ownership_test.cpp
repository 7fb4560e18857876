// The ownership bookkeeping of a login: the ledger it keeps, which unowned
// sessions a sole account adopts (by the seed record), what an ambiguous login
// still adopts (sessions since the same account was last active), an
// unreadable ledger, and a sealed record that cannot be opened.

#include "storage/account/login_ownership.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "seeded_database.hpp"
#include "storage/account/account_ledger.hpp"
#include "storage/session_data_revision.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage_test_support.hpp"

#include <initializer_list>
#include <string>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::SeededDatabase;

// Both accounts share the environment, so they differ by owner alone.
const AccountScope kDriverA{"driver-a", "production"};
const AccountScope kDriverB{"driver-b", "production"};

// The tests compare the stored ledger as text, so entry order matters: the account that signed in
// first stands first.
std::string ledger_text(std::initializer_list<std::string> entries) {
    core::Json list = core::Json::array();
    for (const std::string& entry : entries) list.push_back(entry);
    return core::write_json(list);
}

// Built by hand and compared as a string with the stored record, so the key order and the absence
// of spaces are part of the expectation. For row 3 the text ends in "max_rowid":3}.
std::string active_text(const AccountScope& account, std::int64_t max_rowid) {
    return R"({"entry":")" + account_fingerprint(account) + R"(","max_rowid":)" + std::to_string(max_rowid) + "}";
}

// Records are sealed with a machine id, so the fixture writes, reads and signs in with the same
// fixed id_. A record written under another id cannot be opened by login().
class LoginOwnershipTest : public ::testing::Test {
protected:
    // The open seeded the fresh database already; each test writes its own records.
    void SetUp() override {
        s.exec("DELETE FROM engineer_settings WHERE key IN ('account_seed:v1', 'account_ledger:v1', "
               "'active_account:v1')");
    }

    void write(std::string_view key, const std::string& value) {
        ASSERT_TRUE(write_encrypted_setting(s.db(), key, value, id_));
    }
    // A confirmed seed lets a sole account adopt every unowned session, whatever the row id given
    // here. An unconfirmed one limits adoption to rows above it: with 40, rows 41 and 42 are taken
    // and 40 is not.
    void seed(bool confirmed, std::int64_t legacy_max_rowid) {
        write(kAccountSeedKey, std::string(R"({"confirmed":)") + (confirmed ? "true" : "false") +
                                   R"(,"legacy_max_rowid":)" + std::to_string(legacy_max_rowid) + "}");
    }
    // There are two levels of "nothing". A record that cannot be read fails the test, while a
    // record that does not exist comes back as nullopt and is for the caller to judge.
    std::optional<std::string> read(std::string_view key) {
        auto value = read_encrypted_setting(s.db(), key, id_);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(std::nullopt);
    }
    // Sessions with these row ids; `owner` empty: recorded while signed out.
    void sessions(std::initializer_list<std::int64_t> rowids, const std::string& owner = {}) {
        // Row ids are set explicitly because the seed and the active-account record draw their
        // lines by row id. The session id follows from it, so row 3 is "s3" and a row id can be
        // used only once per table content.
        for (const std::int64_t rowid : rowids) {
            testing::Cells cells{{"rowid", rowid}};
            if (!owner.empty()) {
                cells.emplace_back("owner_user_id", owner);
                cells.emplace_back("owner_environment", "production");
            }
            s.session("s" + std::to_string(rowid), cells);
        }
    }
    // "rowid:owner" of every session in row order, "-" for none.
    std::string owners() {
        // The sorting happens in the inner query, so group_concat receives the rows in row id
        // order and the text can be compared directly.
        return s.value<std::string>(
            "SELECT group_concat(rowid || ':' || coalesce(owner_user_id, '-'), ' ') FROM "
            "(SELECT rowid, owner_user_id FROM sessions ORDER BY rowid)");
    }
    // A failed login is recorded as a test failure and yields a default result, so the comparisons
    // after it still run. The test that expects an error calls record_login_ownership itself.
    LoginOwnership login(const AccountScope& account) {
        auto result = record_login_ownership(s.db(), account, id_);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(LoginOwnership{});
    }

    SeededDatabase s;
    MachineIdSource id_ = testing::fixed_machine_id("0123456789abcdef0123456789abcdef");
};

TEST_F(LoginOwnershipTest, AFirstLoginWithAConfirmedSeedAdoptsEveryUnownedSession) {
    // The seed's mark of 2 does not hold back rows 1 and 2, because the seed is confirmed. The
    // active record then stores 3, the highest row id, and the revision rises by one for the whole
    // login, not once per session.
    seed(true, 2);
    sessions({1, 2, 3});
    const auto revision = session_data_revision().load();

    EXPECT_EQ(login(kDriverA), (LoginOwnership{.adopted = 3, .unassigned = 0}));
    EXPECT_EQ(owners(), "1:driver-a 2:driver-a 3:driver-a");
    EXPECT_EQ(read(kAccountLedgerKey), ledger_text({account_fingerprint(kDriverA)}));
    EXPECT_EQ(read(kActiveAccountKey), active_text(kDriverA, 3));
    EXPECT_EQ(session_data_revision().load(), revision + 1);
}

TEST_F(LoginOwnershipTest, ASoleAccountAdoptsWhatTheSeedAllows) {
    struct Case {
        const char* name;
        std::optional<bool> confirmed;  // none: no seed record
        std::string expected_owners;
        LoginOwnership expected;
    };
    const Case cases[] = {
        {"unconfirmed seed at 40: only later sessions", false, "40:- 41:driver-a 42:driver-a", {2, 1}},
        {"no seed: nothing", std::nullopt, "40:- 41:- 42:-", {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.exec("DELETE FROM sessions");
        // The ledger goes along with the seed, so each case is again a login with no account on
        // record.
        s.exec("DELETE FROM engineer_settings WHERE key IN ('account_seed:v1', 'account_ledger:v1')");
        if (c.confirmed) seed(*c.confirmed, 40);
        sessions({40, 41, 42});
        const auto revision = session_data_revision().load();
        EXPECT_EQ(login(kDriverA), c.expected);
        EXPECT_EQ(owners(), c.expected_owners);
        // A login that adopts nothing must leave the revision as it was.
        EXPECT_EQ(session_data_revision().load(), revision + (c.expected.adopted != 0 ? 1 : 0));
    }
}

TEST_F(LoginOwnershipTest, ASecondAccountIsAppendedAndAdoptsNothing) {
    seed(true, 0);
    sessions({1});
    login(kDriverA);
    // These rows appear after A's login and before B's. Nothing tells which of the two recorded
    // them, so they stay unowned and are counted as unassigned. B still becomes the active
    // account, with 3 as its highest row.
    sessions({2, 3});

    EXPECT_EQ(login(kDriverB), (LoginOwnership{.adopted = 0, .unassigned = 2}));
    EXPECT_EQ(owners(), "1:driver-a 2:- 3:-");
    EXPECT_EQ(read(kAccountLedgerKey), ledger_text({account_fingerprint(kDriverA), account_fingerprint(kDriverB)}));
    EXPECT_EQ(read(kActiveAccountKey), active_text(kDriverB, 3));
}

TEST_F(LoginOwnershipTest, WithTwoAccountsOnRecordOnlyTheLastActiveOneAdoptsItsLaterSessions) {
    // Each round rebuilds the records, since the login before it replaced the active account. Rows
    // 3 and 4 lie above the stored row 2 and go to A; rows 1 and 2 stay open even for A. B is in
    // the ledger too, but the active record does not name it, so it gets nothing.
    for (const AccountScope* account : {&kDriverA, &kDriverB}) {
        SCOPED_TRACE(account->owner);
        s.exec("DELETE FROM sessions");
        seed(true, 0);
        write(kAccountLedgerKey, ledger_text({account_fingerprint(kDriverA), account_fingerprint(kDriverB)}));
        // A was the last to sign in, at row 2; two sessions were recorded after it signed out.
        write(kActiveAccountKey, active_text(kDriverA, 2));
        sessions({1, 2, 3, 4});

        const LoginOwnership result = login(*account);
        if (account == &kDriverA) {
            EXPECT_EQ(result, (LoginOwnership{.adopted = 2, .unassigned = 2}));
            EXPECT_EQ(owners(), "1:- 2:- 3:driver-a 4:driver-a");
        } else {
            EXPECT_EQ(result, (LoginOwnership{.adopted = 0, .unassigned = 4}));
            EXPECT_EQ(owners(), "1:- 2:- 3:- 4:-");
        }
    }
}

TEST_F(LoginOwnershipTest, AnotherAccountsSessionMakesASoleLedgerAmbiguous) {
    // With this seed and ledger alone, A would adopt row 1. The row owned by driver-b is what
    // proves a second account. It is not counted as unassigned, which covers unowned rows only.
    seed(true, 0);
    write(kAccountLedgerKey, ledger_text({account_fingerprint(kDriverA)}));
    sessions({1});
    sessions({2}, "driver-b");

    EXPECT_EQ(login(kDriverA), (LoginOwnership{.adopted = 0, .unassigned = 1}));
    EXPECT_EQ(owners(), "1:- 2:driver-b");
}

TEST_F(LoginOwnershipTest, AnUnreadableLedgerIsKeptAsAMarkerAndEveryLaterLoginIsAmbiguous) {
    seed(true, 0);
    // The record opens and is valid JSON, but it is an object where a list is expected.
    write(kAccountLedgerKey, R"({"not":"a list"})");
    sessions({1});
    {
        LogCapture log;
        EXPECT_EQ(login(kDriverA), (LoginOwnership{.adopted = 0, .unassigned = 1}));
        EXPECT_NE(log.text().find("[ownership] the account ledger is unreadable; treating it as ambiguous, nothing "
                                  "is auto-adopted"),
                  std::string::npos)
            << log.text();
    }
    // The marker takes the place of the lost entries, so the ledger holds two entries after one
    // login and A is not taken for the sole account later.
    EXPECT_EQ(read(kAccountLedgerKey),
              ledger_text({std::string(kUnreadableLedgerMarker), account_fingerprint(kDriverA)}));

    // The next login of the same account adopts only what came since.
    sessions({2});
    // The first login stored row 1 as the highest for A. Row 2 lies above it and is adopted; row 1
    // stays unowned despite the confirmed seed.
    EXPECT_EQ(login(kDriverA), (LoginOwnership{.adopted = 1, .unassigned = 1}));
    EXPECT_EQ(owners(), "1:- 2:driver-a");
}

TEST_F(LoginOwnershipTest, ALedgerSealedUnderAnotherKeyEndsTheStepWithoutChanges) {
    seed(true, 0);
    // The text "[]" would be a readable, empty ledger. Only the other machine id keeps it from
    // being opened, which ends the login with an error instead of the marker used for unreadable
    // content.
    ASSERT_TRUE(write_encrypted_setting(s.db(), kAccountLedgerKey, "[]",
                                        testing::fixed_machine_id("another machine's id 0000000000")));
    sessions({1});

    auto result = record_login_ownership(s.db(), kDriverA, id_);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(owners(), "1:-");
    EXPECT_EQ(read(kActiveAccountKey), std::nullopt);
}

}  // namespace
}  // namespace zv::storage
