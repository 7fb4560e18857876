// Session ownership: account fingerprints, the sealed record of the last
// signed-in account, unowned sessions, and the owner of one or many sessions.

#include "storage/account/session_ownership.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::Cells;

// Joined without a separator, {"ab", ""} and {"a", "b"} give the same characters, so the
// inequality holds only if the boundary between owner and environment enters the result. The last
// check builds an equal scope anew and expects the same digits, so the contents alone decide the
// fingerprint.
TEST(AccountFingerprint, SixteenHexDigitsOfOwnerAndEnvironmentApart) {
    const std::string a = account_fingerprint(AccountScope{"ab", ""});
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, account_fingerprint(AccountScope{"a", "b"}));
    EXPECT_EQ(a, account_fingerprint(AccountScope{"ab", ""}));
}
// Both halves of the scope must match exactly: "user-A" differs from "user-a" only in case and
// already belongs to another account. A row lacking either half is not_adopted, even when the half
// it has equals the scope's.
TEST(SessionOwner, ClassifiesByExactOwnerAndEnvironment) {
    testing::SeededDatabase db;
    const AccountScope scope{"user-a", "production"};
    struct Case {
        std::string id;
        Cells owner;
        SessionOwnership expected;
    };
    const std::vector<Case> cases{
        {"mine", {{"owner_user_id", "user-a"}, {"owner_environment", "production"}}, SessionOwnership::mine},
        {"other env", {{"owner_user_id", "user-a"}, {"owner_environment", "staging"}}, SessionOwnership::other_account},
        {"other owner", {{"owner_user_id", "user-A"}, {"owner_environment", "production"}},
         SessionOwnership::other_account},
        {"no env", {{"owner_user_id", "user-a"}}, SessionOwnership::not_adopted},
        {"no owner", {{"owner_environment", "production"}}, SessionOwnership::not_adopted},
    };
    for (const Case& c : cases) {
        db.session(c.id, c.owner);
        auto owner = session_owner(db.db(), c.id, scope);
        // The id in the message names the failing case, and the assertion stops the test before an
        // error result would be dereferenced below.
        ASSERT_TRUE(owner) << c.id;
        EXPECT_EQ(*owner, c.expected) << c.id;
    }
    // A missing session is an ordinary answer, not an error, so callers must handle it as one of
    // the enum values.
    EXPECT_EQ(*session_owner(db.db(), "absent", scope), SessionOwnership::not_found);
}
TEST(ActiveAccount, IsSealedAsCompactJsonAndReplacedOnSave) {
    testing::SeededDatabase db;
    const MachineIdSource here = testing::fixed_machine_id("machine-a");
    ASSERT_TRUE(save_active_account(db.db(), "0123456789abcdef", 41, here));
    // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold. Passing
    // the rowid through a floating-point JSON number would bring it back as 9007199254740992.
    ASSERT_TRUE(save_active_account(db.db(), "fedcba9876543210", 9'007'199'254'740'993, here));
    EXPECT_EQ(read_encrypted_setting(db.db(), kActiveAccountKey, here).value(),
              R"({"entry":"fedcba9876543210","max_rowid":9007199254740993})");
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM engineer_settings WHERE key = 'active_account:v1'"), 1);

    // Sealed: the fingerprint is not in the stored bytes, and another machine cannot open them.
    const auto stored =
        db.value<std::vector<std::uint8_t>>("SELECT value_encrypted FROM engineer_settings WHERE key = 'active_account:v1'");
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("fedcba"), std::string::npos);
    // The key depends on the machine id, so reading the same row under another id has to end in an
    // error and not in garbled text.
    EXPECT_EQ(read_encrypted_setting(db.db(), kActiveAccountKey, testing::fixed_machine_id("machine-b")).error(),
              "Failed to decrypt setting");

    // The source's own message must survive both layers that wrap it, so "gone" is still at the
    // end of the final text.
    const MachineIdSource broken = [] { return std::expected<std::string, std::string>(std::unexpected("gone")); };
    EXPECT_EQ(save_active_account(db.db(), "0123456789abcdef", 1, broken).error(),
              "Encryption key error: Failed to get machine ID: gone");
}

// Only two of the five inserted rows count as unowned, although four of them lack an owner or an
// environment. The rowid maximum, by contrast, takes in each row whatever its owner or sync state,
// and both functions return 0 for an empty table.
TEST(SessionRows, MaxRowidAndUnownedCountLeaveOutWhatTheyShould) {
    testing::SeededDatabase db;
    EXPECT_EQ(max_session_rowid(db.db()).value(), 0);
    EXPECT_EQ(unowned_session_count(db.db()).value(), 0U);
    db.session("unowned");
    db.session("unowned, removed in the cloud", {{"is_synced", std::int64_t{2}}});
    db.session("unowned, uploaded", {{"is_synced", std::int64_t{1}}});
    db.session("owned", {{"owner_user_id", "u"}, {"owner_environment", "production"}});
    db.session("owner without environment", {{"owner_user_id", "u"}});
    EXPECT_EQ(unowned_session_count(db.db()).value(), 2U);
    EXPECT_EQ(max_session_rowid(db.db()).value(), 5);
    db.exec("DELETE FROM sessions WHERE id = 'unowned'");
    // Four rows remain after the delete but the answer stays 5, so it is the highest rowid and not
    // a row count.
    EXPECT_EQ(max_session_rowid(db.db()).value(), 5);
}

TEST(OwnedSessionIds, KeepsTheAccountsIdsInInputOrderWithRepeats) {
    testing::SeededDatabase db;
    const AccountScope me{"user-a", "production"};
    db.session("s1", {{"owner_user_id", "user-a"}, {"owner_environment", "production"}});
    db.session("s2", {{"owner_user_id", "user-a"}, {"owner_environment", "staging"}});
    db.session("s3", {{"owner_user_id", "user-a"}, {"owner_environment", "production"}});
    db.session("s4");
    const std::vector<std::string> asked{"s1", "s2", "s1", "absent", "s4", "s3", "x') OR 1=1 --"};
    // s2 drops out by environment, "absent" has no row and s4 has no owner, while s1 was asked for
    // twice and comes back twice. The last id contains SQL that would match every row if it were
    // pasted into the statement; treated as plain data, it matches none.
    EXPECT_EQ(owned_session_ids(db.db(), asked, me).value(), (std::vector<std::string>{"s1", "s1", "s3"}));
    EXPECT_EQ(owned_session_ids(db.db(), asked, AccountScope{"user-b", "production"}).value(),
              std::vector<std::string>{});
    // An empty request is valid and gives an empty list, so callers need no check of their own.
    EXPECT_EQ(owned_session_ids(db.db(), {}, me).value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::storage
