// The sealed credentials row: loading it under this machine's key, dropping
// rows that no longer open, keeping rows that wait on a failed key lookup.

#include "storage/account/credentials.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::SeededDatabase;

// Seals this token under a key derived from a chosen machine id, writes it to the credentials row
// and loads it back through load_credentials. Sealing for "machine-a" and loading with the same id
// must return the token. Altered bytes or a different machine must end with no credentials and no
// row, whereas a machine id that cannot be read must leave the row in place. Log text is captured
// around single loads.
constexpr std::string_view kToken = "eyJ-secret-access-token";

class CredentialsTest : public ::testing::Test {
protected:
    // Derives the key through the same function for every machine name, so two names differ only
    // in the key. After a failure value_or supplies an empty value: the test is already marked as
    // failed and goes on without reading a missing result.
    SealedValue sealed_token(std::string_view machine) {
        auto key = derive_credential_key(testing::fixed_machine_id(std::string(machine)));
        EXPECT_TRUE(key);
        auto sealed = seal_value({reinterpret_cast<const std::uint8_t*>(kToken.data()), kToken.size()},
                                 key.value_or(MachineKey{}));
        EXPECT_TRUE(sealed);
        return sealed.value_or(SealedValue{});
    }
    // The row id is fixed at 1, so the table has to be empty before each call. A failing
    // ASSERT_TRUE here leaves only this helper, not the test that called it.
    void store(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
               std::optional<std::string> user_id) {
        auto done = s.db().execute(
            "INSERT INTO credentials (id, access_token_encrypted, token_nonce, user_id, created_at, updated_at) "
            "VALUES (1, ?1, ?2, ?3, 'c', 'u')",
            Blob(ciphertext), Blob(nonce), user_id);
        ASSERT_TRUE(done) << done.error().text();
    }
    // The result of a load that must not fail.
    std::optional<StoredCredentials> load(const MachineIdSource& machine_id) {
        auto loaded = load_credentials(s.db(), machine_id);
        // The message after << is evaluated only when the check fails, so error() is not read on a
        // successful load.
        EXPECT_TRUE(loaded) << loaded.error().text();
        return loaded.value_or(std::nullopt);
    }
    std::int64_t rows() { return s.value<std::int64_t>("SELECT COUNT(*) FROM credentials"); }

    SeededDatabase s;
    MachineIdSource here = testing::fixed_machine_id("machine-a");
};

TEST_F(CredentialsTest, LoadsTheTokenAndUserIdAndKeepsTheRow) {
    // An empty table is a successful load without credentials, not an error.
    EXPECT_EQ(load(here), std::optional<StoredCredentials>());

    for (const std::optional<std::string>& user : {std::optional<std::string>("user-7"), std::optional<std::string>()}) {
        SCOPED_TRACE(user.value_or("no user"));
        // Makes room for the next row, because a successful load leaves the previous one in place.
        s.exec("DELETE FROM credentials");
        const SealedValue sealed = sealed_token("machine-a");
        store(sealed.ciphertext, sealed.nonce, user);
        // The user id is optional: a row without one still yields its token, and the absence is
        // passed on as nullopt.
        EXPECT_EQ(load(here), std::optional(StoredCredentials{std::string(kToken), user}));
        EXPECT_EQ(rows(), 1);
    }
}

TEST_F(CredentialsTest, ARowThatDoesNotOpenIsDeletedAndNotLogged) {
    const SealedValue good = sealed_token("machine-a");
    // The tag sits at the end of the ciphertext, so changing the last byte damages the tag and
    // leaves the encrypted text intact.
    auto flipped_tag = good.ciphertext;
    flipped_tag.back() ^= 0x01;
    const SealedValue elsewhere = sealed_token("machine-b");
    const std::span<const std::uint8_t> nonce(good.nonce);

    // Each case owns its bytes, since most of them are cut or altered copies of the good value.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ciphertext;
        std::vector<std::uint8_t> nonce;
    };
    // The first nonce is the good one less its last byte, 11 instead of 12, and 15 bytes of
    // ciphertext are one short of a 16-byte tag. The last value is whole and well formed; only its
    // key differs.
    const Case cases[] = {
        {"nonce of 11 bytes", good.ciphertext, {nonce.begin(), nonce.end() - 1}},
        {"empty nonce", good.ciphertext, {}},
        {"flipped tag bit", flipped_tag, {nonce.begin(), nonce.end()}},
        {"shorter than a tag", {good.ciphertext.begin(), good.ciphertext.begin() + 15}, {nonce.begin(), nonce.end()}},
        {"sealed on another machine", elsewhere.ciphertext, {elsewhere.nonce.begin(), elsewhere.nonce.end()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Storing works on every pass only because the load of the pass before deleted its row.
        store(c.ciphertext, c.nonce, "user-7");
        LogCapture log;
        // The caller sees a plain "no credentials" result, the same as for an empty table; the
        // reason appears in the log alone.
        EXPECT_EQ(load(here), std::optional<StoredCredentials>());
        EXPECT_EQ(rows(), 0);
        EXPECT_NE(log.text().find("warning zarnel_divuved::storage::crypto: Credential decryption failed - machine ID "
                                  "may have changed. Clearing stored credentials."),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("info zarnel_divuved::storage::crypto: User will need to re-authenticate"),
                  std::string::npos);
    }
}

TEST_F(CredentialsTest, AFailedKeyLookupKeepsTheRowForLater) {
    const SealedValue sealed = sealed_token("machine-a");
    store(sealed.ciphertext, sealed.nonce, "user-7");
    // The source fails with the text "gone", which has to turn up inside the warning below.
    const MachineIdSource broken = [] { return std::expected<std::string, std::string>(std::unexpected("gone")); };
    {
        LogCapture log;
        EXPECT_EQ(load(broken), std::optional<StoredCredentials>());
        EXPECT_NE(log.text().find("warning zarnel_divuved::storage::crypto: Cannot derive encryption key: Failed to "
                                  "get machine ID: gone - keeping credentials for retry"),
                  std::string::npos)
            << log.text();
        // The sealed token must not reach the log, even while a problem with it is being reported.
        EXPECT_EQ(log.text().find(kToken), std::string::npos);
    }
    // A missing key says nothing about whether the row would open, so deleting it here would lose
    // a usable login.
    EXPECT_EQ(rows(), 1);
    // Once the machine id is readable again the same row opens.
    EXPECT_EQ(load(here), std::optional(StoredCredentials{std::string(kToken), "user-7"}));
}

TEST_F(CredentialsTest, ClearingReportsWhetherARowWasDeleted) {
    const SealedValue sealed = sealed_token("machine-a");
    store(sealed.ciphertext, sealed.nonce, std::nullopt);
    // The result is the number of rows deleted, so clearing an empty table gives 0 and still
    // succeeds.
    EXPECT_EQ(clear_credentials(s.db()), 1);
    EXPECT_EQ(clear_credentials(s.db()), 0);
    EXPECT_EQ(load(here), std::optional<StoredCredentials>());
}

TEST_F(CredentialsTest, DatabaseFailuresAreReturnedAsDatabaseErrors) {
    // Without the table both calls must return an error; reporting "no credentials" would hide a
    // broken database.
    s.exec("DROP TABLE credentials");
    auto loaded = load_credentials(s.db(), here);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().text().find("no such table: credentials"), std::string::npos) << loaded.error().text();
    EXPECT_FALSE(clear_credentials(s.db()));
}

}  // namespace
}  // namespace zv::storage
