// The account ledger seed: what it writes for a new database, for one with a
// signed-in user, for one that has a ledger already; that it runs once; and
// that a record it cannot read stops it without writing.

#include "storage/account/account_ledger.hpp"

#include <gtest/gtest.h>

#include "seeded_database.hpp"
#include "storage/open.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage_test_support.hpp"

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::SeededDatabase;

class AccountLedgerTest : public ::testing::Test {
protected:
    // The open seeded the fresh database already, under this machine's key.
    void SetUp() override { s.exec("DELETE FROM engineer_settings WHERE key IN ('account_seed:v1', 'account_ledger:v1')"); }

    std::optional<std::string> read(std::string_view key) {
        auto value = read_encrypted_setting(s.db(), key, id_);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(std::nullopt);
    }
    void sign_in(std::string_view user) {
        s.insert("credentials", {{"id", std::int64_t{1}},
                                 {"access_token_encrypted", "x"},
                                 {"token_nonce", "n"},
                                 {"user_id", std::string(user)},
                                 {"created_at", "2025-01-01T00:00:00+00:00"},
                                 {"updated_at", "2025-01-01T00:00:00+00:00"}});
    }

    SeededDatabase s;
    MachineIdSource id_ = testing::fixed_machine_id("0123456789abcdef0123456789abcdef");
};

TEST_F(AccountLedgerTest, NewDatabaseGetsAnUnconfirmedSeedAndNoLedger) {
    seed_account_ledger(s.db(), id_);
    EXPECT_EQ(read(kAccountSeedKey), R"({"confirmed":false,"legacy_max_rowid":0})");
    EXPECT_EQ(read(kAccountLedgerKey), std::nullopt);
}

TEST_F(AccountLedgerTest, SignedInUserSeedsTheLedgerOnceAndAnExistingLedgerIsKept) {
    sign_in("driver-1");
    s.session("s1");
    s.session("s2");
    seed_account_ledger(s.db(), id_);
    const std::string fingerprint = account_fingerprint(AccountScope{"driver-1", "production"});
    EXPECT_EQ(read(kAccountLedgerKey), "[\"" + fingerprint + "\"]");
    EXPECT_EQ(read(kAccountSeedKey), R"({"confirmed":true,"legacy_max_rowid":2})");

    // A second run leaves both records alone.
    s.session("s3");
    seed_account_ledger(s.db(), id_);
    EXPECT_EQ(read(kAccountSeedKey), R"({"confirmed":true,"legacy_max_rowid":2})");

    // A ledger without a seed record: only the seed is written, unconfirmed.
    s.exec("DELETE FROM engineer_settings WHERE key = 'account_seed:v1'");
    ASSERT_TRUE(write_encrypted_setting(s.db(), kAccountLedgerKey, R"(["other"])", id_));
    seed_account_ledger(s.db(), id_);
    EXPECT_EQ(read(kAccountLedgerKey), R"(["other"])");
    EXPECT_EQ(read(kAccountSeedKey), R"({"confirmed":false,"legacy_max_rowid":3})");
}

TEST_F(AccountLedgerTest, ASeedRecordThatCannotBeReadStopsTheSeedWithAWarning) {
    sign_in("driver-1");
    ASSERT_TRUE(write_encrypted_setting(s.db(), kAccountSeedKey, "{}", testing::fixed_machine_id("another machine's id 0000000000")));
    LogCapture log;
    seed_account_ledger(s.db(), id_);
    EXPECT_NE(log.text().find("[ownership] could not seed the account ledger: "), std::string::npos) << log.text();
    EXPECT_EQ(read(kAccountLedgerKey), std::nullopt);
}

}  // namespace
}  // namespace zv::storage
