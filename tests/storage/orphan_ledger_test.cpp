// The orphan-session inventory: one sealed record per account under a key
// made from its user id, read back in either of its JSON forms; a stored
// text that is no inventory reads as none, a sealed value that does not open
// is an error, and one account never sees another's.

#include "storage/uploads/orphan_ledger.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

// GoogleTest builds a new fixture for each test, so a test starts with its own database. Writes
// and reads share one machine id, because a value sealed under another id does not open.
class OrphanLedger : public ::testing::Test {
protected:
    // Seals any text correctly under the account's key without going through save_orphan_ledger,
    // so a later "none" comes from parsing the text and not from a failed decryption. A failed
    // ASSERT here leaves this helper but not the calling test.
    void store_plain(std::string_view user, std::string_view text) {
        ASSERT_TRUE(write_encrypted_setting(db.db(), orphan_ledger_key(user), text, here));
    }
    // Folds an error into nullopt after recording a test failure, so a "none" from here means a
    // successful read only while the test still passes. Tests that expect an error call
    // load_orphan_ledger directly.
    std::optional<OrphanInventoryRecord> load(std::string_view user) {
        auto loaded = load_orphan_ledger(db.db(), user, here);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(std::nullopt);
    }

    testing::SeededDatabase db;
    MachineIdSource here = testing::fixed_machine_id("machine-a");
    const OrphanInventoryRecord record{{"s1", "s2"}, {"s2"}, "2025-03-01T10:00:00+00:00"};
};

TEST(OrphanLedgerKey, ThirtyFiveCharactersApartPerUser) {
    const std::string a = orphan_ledger_key("user-a");
    // 19 characters of prefix plus 16 lower-case hex digits. The search from offset 19 below
    // therefore covers exactly the part made from the user id.
    EXPECT_EQ(a.size(), 35U);
    EXPECT_EQ(a.rfind("orphan_sessions:v1:", 0), 0U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 19), std::string::npos);
    EXPECT_NE(a, orphan_ledger_key("user-b"));
    EXPECT_EQ(orphan_ledger_key(""), "orphan_sessions:v1:e3b0c44298fc1c14");  // SHA-256 of nothing
}

TEST_F(OrphanLedger, SavedCompactAndReadBackPerAccount) {
    EXPECT_EQ(load("user-a"), std::nullopt);
    // value() throws on an error, so this also checks that a missing inventory is a successful
    // "not listed" and not a failure.
    EXPECT_EQ(is_listed_orphan_session(db.db(), "user-a", "s1", here).value(), false);

    ASSERT_TRUE(save_orphan_ledger(db.db(), "user-a", record, here));
    // Reads the text below the ledger's own parser, which pins the member order and the lack of
    // whitespace. The load that follows would accept other spellings too.
    EXPECT_EQ(read_encrypted_setting(db.db(), orphan_ledger_key("user-a"), here).value(),
              R"({"ids":["s1","s2"],"dismissed":["s2"],"checked_at":"2025-03-01T10:00:00+00:00"})");
    EXPECT_EQ(load("user-a"), record);

    // Another account of the same database has its own, absent, inventory.
    EXPECT_EQ(load("user-b"), std::nullopt);
    EXPECT_EQ(is_listed_orphan_session(db.db(), "user-b", "s1", here).value(), false);
    const OrphanInventoryRecord theirs{{"s9"}, {}, "2025-03-02T00:00:00+00:00"};
    ASSERT_TRUE(save_orphan_ledger(db.db(), "user-b", theirs, here));
    EXPECT_EQ(load("user-a"), record);
    EXPECT_EQ(load("user-b"), theirs);

    // Listed means in `ids`, dismissed or not; exact text.
    for (const auto& [session, listed] : std::vector<std::pair<std::string, bool>>{
             {"s1", true}, {"s2", true}, {"S1", false}, {"s9", false}, {"", false}}) {
        // "S1" checks that case matters, and "s9" is listed for user-b alone, so a lookup that
        // ignored the account would find it.
        EXPECT_EQ(is_listed_orphan_session(db.db(), "user-a", session, here).value(), listed) << session;
    }

    // A save replaces the whole record.
    const OrphanInventoryRecord emptied{{}, {}, "2025-03-03T00:00:00+00:00"};
    // Had the save merged into the old record, s1 and s2 would still be there.
    ASSERT_TRUE(save_orphan_ledger(db.db(), "user-a", emptied, here));
    EXPECT_EQ(load("user-a"), emptied);
}

TEST_F(OrphanLedger, StoredTextsThatAreNoInventoryReadAsNone) {
    // The value expected from both the object and the array form. Its id "a" is the one looked up
    // for each case below.
    const OrphanInventoryRecord two_forms{{"a"}, {}, "t"};
    struct Case {
        const char* text;
        std::optional<OrphanInventoryRecord> expected;
    };
    // The first two cases are readable: an object with outer whitespace, reordered members and an
    // unknown one, then an array holding ids, dismissed and checked_at by position. The array must
    // have exactly those three elements, so two or four read as none.
    const Case cases[] = {
        {R"( {"checked_at":"t","dismissed":[],"ids":["a"],"extra":{"x":1}} )", two_forms},
        {R"([["a"],[],"t"])", two_forms},
        {R"({"ids":["a"],"dismissed":[]})", std::nullopt},                                // checked_at missing
        {R"({"ids":["a"],"ids":["b"],"dismissed":[],"checked_at":"t"})", std::nullopt},   // repeated member
        {R"({"ids":["a",1],"dismissed":[],"checked_at":"t"})", std::nullopt},             // not a string
        {R"({"ids":null,"dismissed":[],"checked_at":"t"})", std::nullopt},
        {R"({"ids":[],"dismissed":[],"checked_at":7})", std::nullopt},
        {R"([["a"],[]])", std::nullopt},
        {R"([["a"],[],"t","more"])", std::nullopt},
        {R"({"ids":[],"dismissed":[],"checked_at":"t"} x)", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        store_plain("user-a", c.text);
        EXPECT_EQ(load("user-a"), c.expected) << c.text;
        // "a" is listed exactly when the text parses. For the other texts the answer is false and
        // not an error, unlike a sealed value that does not open.
        EXPECT_EQ(is_listed_orphan_session(db.db(), "user-a", "a", here).value(), c.expected.has_value()) << c.text;
    }
    // The next save replaces what could not be read.
    ASSERT_TRUE(save_orphan_ledger(db.db(), "user-a", record, here));
    EXPECT_EQ(load("user-a"), record);
}

TEST_F(OrphanLedger, SealedValuesThatDoNotOpenAreErrorsAndStayInPlace) {
    ASSERT_TRUE(save_orphan_ledger(db.db(), "user-a", record, here));
    const std::string key = orphan_ledger_key("user-a");
    // The sealed bytes as they lie in the table, kept as the intact original from which each
    // damaged variant is made and which is put back at the end.
    const auto stored = db.value<std::vector<std::uint8_t>>(
        "SELECT value_encrypted FROM engineer_settings WHERE key = '" + key + "'");

    // Overwrites the column directly, without sealing, so the reader meets exactly these bytes.
    const auto with_bytes = [&](std::vector<std::uint8_t> bytes) {
        auto stmt = db.db().prepare("UPDATE engineer_settings SET value_encrypted = ?1 WHERE key = ?2");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(Blob(bytes), key));
        ASSERT_TRUE(stmt->run());
    };
    // Works on a copy, so each case carries one flipped bit and damage does not add up between
    // cases.
    const auto flipped = [&](std::size_t at) {
        auto bytes = stored;
        bytes[at] ^= 0x04;
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // The nonce takes the first 12 bytes and the tag comes last, so offset 3 hits the nonce and 20
    // the ciphertext. The length check covers just the nonce: 11 bytes are "too short", while 12
    // pass it and then fail to decrypt.
    const std::vector<Case> cases{
        {"flipped nonce bit", flipped(3), "Failed to decrypt setting"},
        {"flipped ciphertext bit", flipped(20), "Failed to decrypt setting"},
        {"flipped tag bit", flipped(stored.size() - 1), "Failed to decrypt setting"},
        {"cut to the nonce", {stored.begin(), stored.begin() + 12}, "Failed to decrypt setting"},
        {"cut inside the tag", {stored.begin(), stored.end() - 1}, "Failed to decrypt setting"},
        {"cut inside the nonce", {stored.begin(), stored.begin() + 11}, "Encrypted data too short"},
    };
    for (const Case& c : cases) {
        with_bytes(c.bytes);
        EXPECT_EQ(load_orphan_ledger(db.db(), "user-a", here).error(), c.error) << c.what;
        EXPECT_EQ(is_listed_orphan_session(db.db(), "user-a", "s1", here).error(), c.error) << c.what;
        // A failed read must not delete the row, or an inventory that merely cannot be opened here
        // would be lost.
        EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM engineer_settings WHERE key = '" + key + "'"), 1)
            << c.what;
    }

    // Intact bytes under another machine's id do not open either.
    with_bytes(stored);
    EXPECT_EQ(load_orphan_ledger(db.db(), "user-a", testing::fixed_machine_id("machine-b")).error(),
              "Failed to decrypt setting");
    // The same bytes still open under the first id, so the failed attempt changed nothing.
    EXPECT_EQ(load("user-a"), record);
}

}  // namespace
}  // namespace zv::storage
