// Sealing under the machine key: the key's derivation from the machine id,
// one value's seal and open, and the sealed settings store.

#include "storage/sealed.hpp"

#include "core/hash.hpp"
#include "platform/machine_key.hpp"
#include "seeded_database.hpp"
#include "storage/machine_key_settings.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::SeededDatabase;
using zv::test::TempDir;

// Gives a view without copying, so the text must outlive the span. A temporary string is fine only
// within the full expression that makes the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the real derivation with a given id instead of this machine's. A failure is recorded and an
// empty key returned, so the calling test carries on and may report follow-up mismatches.
MachineKey key_for(std::string id) {
    auto key = derive_credential_key(testing::fixed_machine_id(std::move(id)));
    EXPECT_TRUE(key) << key.error();
    return key.value_or(MachineKey{});
}

// ---- the machine id file ----

TEST(MachineIdFile, ReadsTheTextAsStoredAndReportsTheSystemsFailureText) {
    TempDir dir;
    const auto file = dir.path() / "machine-id";
    std::ofstream(file) << "0123456789abcdef0123456789abcdef\n";
    // The trailing newline must survive the read; trimming belongs to the key derivation, which
    // the next group of tests covers.
    EXPECT_EQ(platform::read_machine_id(file), "0123456789abcdef0123456789abcdef\n");

    EXPECT_EQ(platform::read_machine_id(dir.path() / "missing"), std::unexpected("No such file or directory"));

    // An oversized file is refused rather than cut short, since a truncated id would silently give
    // a different key.
    std::ofstream(dir.path() / "huge") << std::string(5000, 'a');
    EXPECT_FALSE(platform::read_machine_id(dir.path() / "huge"));
}

// ---- the machine key ----

TEST(MachineKey, IsTheDigestOfPrefixTrimmedIdAndSuffix) {
    // Rebuilds the hash input by hand, independently of the derivation. Surrounding spaces, tabs,
    // carriage returns and newlines must not reach the hash, so the three stored forms below all
    // give the key of "4f1c9e".
    std::string joined(build::kMachineKeyPrefix);
    joined += "4f1c9e";
    joined += build::kMachineKeySuffix;
    const MachineKey expected = core::sha256(joined);
    for (const char* stored : {"4f1c9e", "4f1c9e\n", " \t4f1c9e \r\n"}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(key_for(stored), expected);
    }
    EXPECT_NE(key_for("4f1c9f"), expected);
}

TEST(MachineKey, RetriesTwiceThenReturnsTheLastFailure) {
    struct Case {
        std::expected<std::string, std::string> lookup;
        std::string error;
    };
    // An id that is blank after trimming counts as a failure just like a lookup that reports one,
    // and it is retried the same way.
    const Case cases[] = {
        {std::unexpected("permission denied"), "Failed to get machine ID: permission denied"},
        {" \n", "Empty machine ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture log;
        int calls = 0;
        auto key = derive_credential_key([&] {
            // Counts lookups: one first try plus two retries makes 3, after which the error of the
            // last try is returned.
            ++calls;
            return c.lookup;
        });
        EXPECT_EQ(key, std::unexpected(c.error));
        EXPECT_EQ(calls, 3);
        // Only failures that are followed by another try are logged. The third goes back to the
        // caller instead, so no "attempt 3/3" line may appear.
        for (int attempt : {1, 2}) {
            EXPECT_NE(log.text().find("warning zarnel_divuved::storage::crypto: Machine ID lookup failed (attempt " +
                                      std::to_string(attempt) + "/3): " + c.error + " - retrying"),
                      std::string::npos)
                << log.text();
        }
        EXPECT_EQ(log.text().find("attempt 3/3"), std::string::npos);
    }
}

TEST(MachineKey, ALaterAttemptThatSucceedsGivesTheKey) {
    LogCapture log;
    int calls = 0;
    // The return type is spelled out because the two returns have different types, which a lambda
    // cannot deduce.
    auto key = derive_credential_key([&]() -> std::expected<std::string, std::string> {
        if (++calls == 1) return std::unexpected("busy");
        return "4f1c9e";
    });
    EXPECT_EQ(key, key_for("4f1c9e"));
    EXPECT_EQ(calls, 2);
    EXPECT_NE(log.text().find("(attempt 1/3): Failed to get machine ID: busy - retrying"), std::string::npos);
    // The machine id itself is never logged.
    EXPECT_EQ(log.text().find("4f1c9e"), std::string::npos);
}

TEST(MachineKey, ThisMachinesIdGivesAStableKey) {
    // Systems without a readable id, such as some containers, skip the test instead of failing it.
    if (!platform::read_machine_id()) GTEST_SKIP() << "no machine id on this system";
    auto first = derive_credential_key();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(derive_credential_key(), first);
}

// ---- one sealed value ----

TEST(SealedValue, OpensToItsTextAndIsSixteenBytesLonger) {
    const MachineKey key = key_for("machine-a");
    // Covers empty, plain, multi-byte and long text. Lengths count bytes, not characters: the
    // third text has 5 characters but 9 bytes, so its ciphertext is 9 bytes plus the tag.
    for (const std::string& text : {std::string(), std::string("token"), std::string("\xC3\xA9t\xC3\xA9 \xE2\x9C\x93"),
                                    std::string(1000, 'x')}) {
        SCOPED_TRACE(text.size());
        auto sealed = seal_value(bytes_of(text), key);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->ciphertext.size(), text.size() + kSealTagBytes);
        EXPECT_EQ(open_sealed_value(sealed->ciphertext, sealed->nonce, key), text);
    }
}

// Equal texts under one key must not produce equal output, since that would reveal that two stored
// values match. The nonce is therefore kept beside each ciphertext and is needed to open it.
TEST(SealedValue, EverySealDrawsItsOwnNonce) {
    const MachineKey key = key_for("machine-a");
    auto a = seal_value(bytes_of("same text"), key);
    auto b = seal_value(bytes_of("same text"), key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(open_sealed_value(a->ciphertext, a->nonce, key), "same text");
    EXPECT_EQ(open_sealed_value(b->ciphertext, b->nonce, key), "same text");
}

TEST(SealedValue, AnyFlippedBitOrWrongKeyGivesNothing) {
    const MachineKey key = key_for("machine-a");
    auto sealed = seal_value(bytes_of("access-token"), key);
    ASSERT_TRUE(sealed);
    // The 12 bytes of text and the 16-byte tag give 28 positions. Each round changes a fresh copy,
    // so exactly one bit differs from the sealed value and a refusal can come only from that bit.
    for (std::size_t i = 0; i < sealed->ciphertext.size(); ++i) {  // body and tag
        auto changed = sealed->ciphertext;
        changed[i] ^= 0x01;
        EXPECT_EQ(open_sealed_value(changed, sealed->nonce, key), std::nullopt) << "ciphertext byte " << i;
    }
    for (std::size_t i = 0; i < sealed->nonce.size(); ++i) {
        auto changed = sealed->nonce;
        changed[i] ^= 0x80;
        EXPECT_EQ(open_sealed_value(sealed->ciphertext, changed, key), std::nullopt) << "nonce byte " << i;
    }
    EXPECT_EQ(open_sealed_value(sealed->ciphertext, sealed->nonce, key_for("machine-b")), std::nullopt);
}

TEST(SealedValue, MalformedPartsGiveNothingAndAShortKeyCannotSeal) {
    const MachineKey key = key_for("machine-a");
    auto sealed = seal_value(bytes_of("access-token"), key);
    ASSERT_TRUE(sealed);
    // Spans let each check below shorten one part without copying, while the other parts stay
    // valid. That ties a refusal to the part that was cut.
    const std::span<const std::uint8_t> ct(sealed->ciphertext);
    const std::span<const std::uint8_t> nonce(sealed->nonce);
    const std::span<const std::uint8_t> k(key);
    const std::vector<std::uint8_t> long_nonce(13, 0);

    // Nonces of 11 and 13 bytes lie on either side of the accepted 12, and a 31-byte key is one
    // byte short of a SHA-256 digest.
    EXPECT_EQ(open_sealed_value(ct, nonce.first(11), k), std::nullopt);
    EXPECT_EQ(open_sealed_value(ct, long_nonce, k), std::nullopt);
    EXPECT_EQ(open_sealed_value(ct, nonce, k.first(31)), std::nullopt);
    // Fifteen bytes cannot hold even the tag, so this input has to be refused on its length, as
    // does the empty one after it.
    EXPECT_EQ(open_sealed_value(ct.last(15), nonce, k), std::nullopt);
    EXPECT_EQ(open_sealed_value({}, nonce, k), std::nullopt);

    // Sealing reports a text for a bad key, whereas opening gives the same empty result whatever
    // the cause.
    EXPECT_EQ(seal_value(bytes_of("x"), k.first(31)), std::unexpected("Failed to create key"));
}

TEST(SealedValue, PlaintextThatIsNotUtf8DoesNotOpen) {
    const MachineKey key = key_for("machine-a");
    // Sealing takes any bytes, but 0xFF can never occur in UTF-8. Key, nonce and tag all match
    // here, so the refusal comes from the check on the decrypted text.
    auto sealed = seal_value(bytes_of("ok \xFF\xFE"), key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_sealed_value(sealed->ciphertext, sealed->nonce, key), std::nullopt);
}

// ---- the sealed settings store ----

class SealedSettingsTest : public ::testing::Test {
protected:
    // Only the rows these tests write: the open seeds the account ledger records itself.
    void SetUp() override { s.exec("DELETE FROM engineer_settings"); }

    // Reads the blob as it lies in the table, without decrypting it, so tests can check its layout
    // and whether a read changed it.
    std::vector<std::uint8_t> stored(std::string_view key) {
        auto bytes = s.db().query_value<std::vector<std::uint8_t>>(
            "SELECT value_encrypted FROM engineer_settings WHERE key = ?1", key);
        EXPECT_TRUE(bytes) << bytes.error().text();
        return bytes.value_or(std::vector<std::uint8_t>{});
    }
    // Joins both times with a space so that one comparison covers them; a missing row gives an
    // empty string.
    std::string times(std::string_view key) {
        return s.db()
            .query_value<std::string>("SELECT created_at || ' ' || updated_at FROM engineer_settings WHERE key = ?1",
                                      key)
            .value_or("");
    }
    // The value of a read that must not fail.
    std::optional<std::string> read_value(std::string_view key, const MachineIdSource& machine_id) {
        // The result has two layers: an error means that the read failed, an empty optional means
        // that the key has no row.
        auto value = read_encrypted_setting(s.db(), key, machine_id);
        EXPECT_TRUE(value) << value.error();
        return value.value_or(std::nullopt);
    }
    void store_raw(std::string_view key, std::span<const std::uint8_t> bytes) {
        // Bypasses sealing so that a test can plant any bytes. The values are given without column
        // names and so depend on the table's column order; the times are fixed letters that no
        // clock would produce.
        ASSERT_TRUE(s.db().execute("INSERT OR REPLACE INTO engineer_settings VALUES (?1, ?2, 'c', 'u')", key,
                                   Blob(bytes)));
    }

    SeededDatabase s;
    // The same id as key_for("machine-a"), which lets a test open by hand what the store sealed
    // through this source.
    MachineIdSource here = testing::fixed_machine_id("machine-a");
};

TEST_F(SealedSettingsTest, WritesSealedAndReadsBack) {
    const std::string value = R"({"confirmed":false,"legacy_max_rowid":0})";
    auto written = write_encrypted_setting(s.db(), "account_seed:v1", value, here, s.clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_value("account_seed:v1", here), std::optional<std::string>(value));
    EXPECT_EQ(read_value("account_ledger:v1", here), std::optional<std::string>());

    const auto bytes = stored("account_seed:v1");
    // The value is 40 bytes long, so the row holds 12 + 40 + 16 = 68 bytes.
    EXPECT_EQ(bytes.size(), kSealNonceBytes + value.size() + kSealTagBytes);
    const std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(raw.find("confirmed"), std::string::npos);
    // Nonce first, then ciphertext and tag: opens by hand with the same split.
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(open_sealed_value(all.subspan(kSealNonceBytes), all.first(kSealNonceBytes), key_for("machine-a")),
              value);
}

TEST_F(SealedSettingsTest, RewritingKeepsCreatedAtAndMovesUpdatedAt) {
    ASSERT_TRUE(write_encrypted_setting(s.db(), "ui.seen_changelog_version", "1.0.0", here, s.clock));
    // Read after the write, which works because the test clock stands still until it is advanced.
    const std::string first = now_text(s.clock);
    s.clock.advance(std::chrono::minutes(5));
    ASSERT_TRUE(write_encrypted_setting(s.db(), "ui.seen_changelog_version", "1.1.0", here, s.clock));
    // created_at still shows the first write while updated_at is five minutes later, so the
    // rewrite must not replace the row as a whole with new times.
    EXPECT_EQ(times("ui.seen_changelog_version"), first + " " + now_text(s.clock));
    EXPECT_EQ(read_value("ui.seen_changelog_version", here), std::optional<std::string>("1.1.0"));
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM engineer_settings"), 1);
}

TEST_F(SealedSettingsTest, StoredValuesThatCannotBeOpenedAreReportedAndLeftInPlace) {
    auto foreign = seal_value(bytes_of("other machine"), key_for("machine-b"));
    ASSERT_TRUE(foreign);
    // Sized once and filled in place: g++ 12 at -O2 misreads a growing insert after the nonce.
    std::vector<std::uint8_t> sealed_elsewhere(foreign->nonce.size() + foreign->ciphertext.size());
    // The inner copy runs first and returns the position just after the nonce, where the outer
    // copy then puts the ciphertext. This is the order the store itself uses.
    std::copy(foreign->ciphertext.begin(), foreign->ciphertext.end(),
              std::copy(foreign->nonce.begin(), foreign->nonce.end(), sealed_elsewhere.begin()));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // The lengths sit on the boundaries. Eleven bytes cannot hold a nonce; 12 hold one with
    // nothing behind it, which gets past the length check and fails in decryption; 28 are enough
    // for a nonce and a tag, but the tag does not match.
    const Case cases[] = {
        {"empty", {}, "Encrypted data too short"},
        {"eleven bytes", std::vector<std::uint8_t>(11, 7), "Encrypted data too short"},
        {"a nonce alone", std::vector<std::uint8_t>(12, 7), "Failed to decrypt setting"},
        {"nonce and a tag of noise", std::vector<std::uint8_t>(28, 7), "Failed to decrypt setting"},
        {"sealed on another machine", sealed_elsewhere, "Failed to decrypt setting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_raw("analysis_sweep:v1", c.bytes);
        EXPECT_EQ(read_encrypted_setting(s.db(), "analysis_sweep:v1", here), std::unexpected(c.error));
        // A failed read must not delete or alter the row: the bytes may still open on the machine
        // that sealed them.
        EXPECT_EQ(stored("analysis_sweep:v1"), c.bytes);
    }
    // The next write replaces the unreadable value.
    ASSERT_TRUE(write_encrypted_setting(s.db(), "analysis_sweep:v1", "fresh", here, s.clock));
    EXPECT_EQ(read_value("analysis_sweep:v1", here), std::optional<std::string>("fresh"));
}

TEST_F(SealedSettingsTest, KeyLookupFailuresAreKeyErrorsAndWriteNothing) {
    // Puts one row in place first. The read below then really needs the key, and a count that
    // stays at 1 shows that the failed write added nothing.
    ASSERT_TRUE(write_encrypted_setting(s.db(), "active_account:v1", "{}", here, s.clock));
    const MachineIdSource broken = [] { return std::expected<std::string, std::string>(std::unexpected("gone")); };
    // Three layers build this text: the source's "gone", the derivation's prefix, then the store's
    // prefix that marks it as a key error.
    const std::string error = "Encryption key error: Failed to get machine ID: gone";

    EXPECT_EQ(read_encrypted_setting(s.db(), "active_account:v1", broken), std::unexpected(error));
    EXPECT_EQ(write_encrypted_setting(s.db(), "lmu.untimed_laps_rejudged", "1", broken, s.clock),
              std::unexpected(error));
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM engineer_settings"), 1);
    // An absent key needs no key at all.
    EXPECT_EQ(read_value("lmu.untimed_laps_rejudged", broken), std::optional<std::string>());
}

TEST_F(SealedSettingsTest, DatabaseFailuresComeBackAsTheirText) {
    s.exec("DROP TABLE engineer_settings");
    auto read = read_encrypted_setting(s.db(), "account_seed:v1", here);
    auto written = write_encrypted_setting(s.db(), "account_seed:v1", "{}", here, s.clock);
    ASSERT_FALSE(read);
    ASSERT_FALSE(written);
    // Searches for SQLite's own message instead of comparing the whole text, which leaves any
    // context around it open.
    EXPECT_NE(read.error().find("no such table: engineer_settings"), std::string::npos) << read.error();
    EXPECT_NE(written.error().find("no such table: engineer_settings"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace zv::storage
