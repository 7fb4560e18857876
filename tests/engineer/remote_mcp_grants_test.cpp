/*
 * Runs the sealed grant store against a real SQLite file in a temporary directory, with a fake
 * clock and a fixed vault key. Tests write through the store functions, then read back, or use
 * plain SQL to put the table in a state the store would not produce itself. Two pieces of state
 * carry from step to step: the grant row, found by the scope in the store's key, and the revision
 * counter in mcp_vault_state, which goes on counting when rows are deleted. A store call names the
 * revision it replaces, or nullopt for a first grant, so tests delete the row before storing a
 * first grant again.
 */
#include "engineer/remote_mcp_grants.hpp"

#include "core/base64url.hpp"
#include "core/clock.hpp"
#include "storage/stores/mcp_grants.hpp"
#include "storage/sealed.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace zv::engineer {
namespace grant_rows_test {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "zvr_";
constexpr std::string_view kIssuer = "https://engineer.example.test";

// 32 bytes encode to 43 characters without padding, so with the 4 of the prefix a token is 47
// characters long. Different fill characters give different tokens of the same valid form.
std::string refresh_token(char fill) { return std::string(kPrefix) + core::encode_base64url(std::string(32, fill)); }

// The defaults pass the store's checks, so a test can change one field and know that this field
// caused the refusal.
NewMcpGrant new_grant(std::string access = "access-token.1", char refresh_fill = 'r') {
    return NewMcpGrant{core::SecretText(std::move(access)), core::SecretText(refresh_token(refresh_fill)), "client-7",
                       std::string(kRemoteGrantScope)};
}

// Two fills give two unequal keys: the fixture seals with 7, and the wrong-key test opens with 8.
std::array<std::uint8_t, 32> test_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return key;
}

// Gives each test its own directory, database and counter, so revisions start at 1. The store is
// declared last and is therefore destroyed first, before the clock it points to and the directory
// that holds its file.
class GrantRows : public testing::Test {
protected:
    void SetUp() override {
        // The 250ms bounds the wait for another connection's write lock. The busy test at the end
        // of the fixture's tests has to sit it out in full.
        auto connection = storage::open_mcp_grants_database(dir.write(kFile, ""), 250ms);
        ASSERT_TRUE(connection.has_value()) << connection.error().text();
        store.emplace(GrantStore{.connection = std::move(*connection),
                                 .key = {"11111111-2222-4333-8444-555555555555", "production",
                                         "66666666-7777-4888-8999-aaaaaaaaaaaa"},
                                 .issuer = std::string(kIssuer),
                                 .vault_key = VaultKey(test_key(7)),
                                 .refresh_token_prefix = std::string(kPrefix),
                                 .clock = &clock});
    }

    // Dereferenced without a check, so the fake clock must stay at a time that can be given as
    // Unix seconds.
    std::int64_t now() const { return *current_unix_seconds(clock); }

    // Passes no expected revision, so the scope must have no row yet. A failed store is recorded
    // and returns 0, which is no revision a store gives out here, as the first one is 1.
    std::int64_t store_first(std::string access = "access-token.1") {
        auto stored = store_mcp_grant(*store, new_grant(std::move(access)), now() + 600, std::nullopt);
        EXPECT_TRUE(stored.has_value());
        return stored.value_or(0);
    }

    // Unwraps both the read and the optional row, so it is only for places where a readable row
    // must exist.
    storage::McpGrantRow stored_row() { return read_mcp_grant_row(*store).value().value(); }

    // A failing ASSERT here leaves this helper, not the calling test: the failure is recorded and
    // the test runs on.
    void sql(std::string_view statement) { ASSERT_TRUE(store->connection.execute_batch(statement).has_value()); }

    static constexpr std::string_view kFile = "mcp-grants.sqlite";
    test::TempDir dir;
    core::FakeClock clock;
    std::optional<GrantStore> store;
};

// The lifetime is derived at load from the stored expiry and the clock, held between 0 and 3600
// seconds. An expiry 7200 seconds ahead is reported as 3600, one 5 seconds past as 0.
TEST_F(GrantRows, AStoredGrantLoadsBackWithItsTokensAndACappedLifetime) {
    struct Case {
        std::int64_t expires_in;
        std::uint64_t reported;
    };
    for (const auto& c : std::vector<Case>{{100, 100}, {7200, 3600}, {-5, 0}}) {
        const std::int64_t revision = store_first();
        // The row goes but the counter stays. In the first round store_first gets revision 1 and
        // the store after the delete gets 2, not 1 again.
        sql("DELETE FROM mcp_grants");
        const auto stored = store_mcp_grant(*store, new_grant(), now() + c.expires_in, std::nullopt);
        // An expiry already passed is still above 0 and may be stored.
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, revision + 1);
        auto loaded = load_mcp_grant(*store);
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        const McpGrant& grant = **loaded;
        EXPECT_EQ(grant.access_token.view(), "access-token.1");
        EXPECT_EQ(grant.refresh_token.view(), refresh_token('r'));
        EXPECT_EQ(grant.client_id, "client-7");
        EXPECT_EQ(grant.issuer, kIssuer);
        EXPECT_EQ(grant.revision, *stored);
        EXPECT_EQ(grant.expires_in, c.reported) << c.expires_in;
        sql("DELETE FROM mcp_grants");
    }
    // Nothing of the tokens is stored in the clear.
    store_first();
    const auto row = stored_row();
    // The bytes are copied into a string only to search them for the token's text.
    const std::string ciphertext(row.ciphertext.begin(), row.ciphertext.end());
    EXPECT_EQ(ciphertext.find("access-token"), std::string::npos);
    // A header of 14 bytes (5 letters, 1 version byte, two lengths of 4), the 14 characters of the
    // access token, the 47 of the refresh token, and 16 that sealing adds: 91 in all.
    EXPECT_EQ(row.ciphertext.size(), 14 + 14 + 47 + 16U);
}

// An absent row is a successful result holding nothing, so callers can tell "no grant yet" from a
// failed read.
TEST_F(GrantRows, NoRowLoadsAsNone) {
    auto loaded = load_mcp_grant(*store);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    auto revision = read_mcp_grant_revision(*store);
    ASSERT_TRUE(revision.has_value());
    EXPECT_FALSE(revision->has_value());
}

// The edited plain columns are bound to the seal as associated data, while the nonce and
// ciphertext take part in opening it. A change to one of them therefore leaves a row that still
// reads but does not open.
TEST_F(GrantRows, AnyColumnEditedOutsideTheProgramMakesTheRowUnauthorized) {
    for (const std::string_view edit : {
             "UPDATE mcp_grants SET expires_at=expires_at+1",
             "UPDATE mcp_grants SET revision=revision+1",
             "UPDATE mcp_grants SET refresh_inflight=1",
             "UPDATE mcp_grants SET client_id='client-8'",
             "UPDATE mcp_grants SET issuer='https://other.example.test'",
             "UPDATE mcp_grants SET scope='race-engineer:write race-engineer:read'",
             "UPDATE mcp_grants SET nonce=zeroblob(12)",
             // One byte changed: set to 0, or to 1 where it was 0 (the sealed bytes are random).
             "UPDATE mcp_grants SET ciphertext=CAST(substr(ciphertext,1,10)||"
             "CASE substr(ciphertext,11,1) WHEN x'00' THEN x'01' ELSE x'00' END||substr(ciphertext,12) AS BLOB)",
             "UPDATE mcp_grants SET ciphertext=substr(ciphertext,1,length(ciphertext)-1)",
             "UPDATE mcp_grants SET ciphertext=x'00'",
         }) {
        // A fresh row for each edit, so that no edit is judged on a row an earlier one has already
        // broken.
        store_first();
        sql(edit);
        auto row = read_mcp_grant_row(*store);
        ASSERT_TRUE(row.has_value() && row->has_value()) << edit;
        // Opened directly and not through load_mcp_grant, which answers a marked row with
        // refresh_uncertain and so would hide what the refresh_inflight edit does to the seal.
        const auto opened = unseal_mcp_grant(*store, **row);
        ASSERT_FALSE(opened.has_value()) << edit;
        EXPECT_EQ(opened.error(), RemoteMcpError::unauthorized) << edit;
        sql("DELETE FROM mcp_grants");
    }
    // A column of another storage class cannot be read at all.
    store_first();
    // The cast keeps the bytes and changes only their storage class. The read itself refuses that,
    // so the error is storage_unavailable and not unauthorized.
    sql("UPDATE mcp_grants SET ciphertext=CAST(ciphertext AS TEXT)");
    EXPECT_EQ(read_mcp_grant_row(*store).error(), RemoteMcpError::storage_unavailable);
    EXPECT_EQ(load_mcp_grant(*store).error(), RemoteMcpError::storage_unavailable);
}

// The scope is part of what the seal covers, so a row cannot be carried over to another workspace
// by editing its column.
TEST_F(GrantRows, ARowMovedToAnotherScopeOrOpenedUnderAnotherKeyIsUnauthorized) {
    store_first();
    sql("UPDATE mcp_grants SET workspace='66666666-7777-4888-8999-aaaaaaaaaaab'");
    // The store's key follows the moved row. Without this the lookup would find no row and the
    // seal would not be tested.
    store->key.workspace = "66666666-7777-4888-8999-aaaaaaaaaaab";
    EXPECT_EQ(load_mcp_grant(*store).error(), RemoteMcpError::unauthorized);
    // The same row under another machine's key.
    store->key.workspace = "66666666-7777-4888-8999-aaaaaaaaaaaa";
    sql("DELETE FROM mcp_grants");
    store_first();
    // Scope and columns now match what was sealed and only the key differs, so the refusal comes
    // from the key alone.
    store->vault_key = VaultKey(test_key(8));
    EXPECT_EQ(load_mcp_grant(*store).error(), RemoteMcpError::unauthorized);
    // The reader leaves the row as it was.
    EXPECT_EQ(read_mcp_grant_revision(*store).value(), std::optional<std::int64_t>(2));
}

// Rows sealed by hand with the vault's own key: what the record rules refuse.
TEST_F(GrantRows, ARecordOfAnotherFormIsUnauthorized) {
    const std::string refresh = refresh_token('r');
    // Builds the plaintext layout: five letters, the version, both lengths, then both texts. The
    // access length is a parameter of its own, while the refresh length is taken from the text.
    const auto record = [&](std::uint8_t version, std::uint32_t access_length, std::string_view access,
                            std::string_view refresh_text) {
        std::vector<std::uint8_t> out{'Z', 'N', 'M', 'C', 'P', version};
        for (const std::uint32_t length : {access_length, static_cast<std::uint32_t>(refresh_text.size())}) {
            // Lengths are written high byte first: 47 becomes 0, 0, 0, 47.
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        out.insert(out.end(), access.begin(), access.end());
        out.insert(out.end(), refresh_text.begin(), refresh_text.end());
        return out;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> plaintext;
        bool opens;
    };
    // The header still announces 47 bytes of refresh token but only 46 follow.
    std::vector<std::uint8_t> one_short = record(1, 5, "token", refresh);
    one_short.pop_back();
    // The well formed case is the control: it shows that the sealing by hand below matches what
    // the vault opens, so the other cases fail for their contents. The last one ends after 9
    // bytes, inside the length fields.
    const std::vector<Case> cases{
        {"well formed", record(1, 5, "token", refresh), true},
        {"version 2", record(2, 5, "token", refresh), false},
        {"a byte short", one_short, false},
        {"empty access token", record(1, 0, "", refresh), false},
        {"refresh token of another form", record(1, 5, "token", "abc"), false},
        {"access token with a blank", record(1, 5, "to en", refresh), false},
        {"header only", std::vector<std::uint8_t>{'Z', 'N', 'M', 'C', 'P', 1, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // The plain columns must be final before the associated data is computed from them. Nonce
        // and ciphertext can stay empty until then because they are not part of it.
        storage::McpGrantRow row{.issuer = std::string(kIssuer),
                                 .client_id = "client-7",
                                 .scope = std::string(kRemoteGrantScope),
                                 .expires_at = now() + 60,
                                 .revision = 3,
                                 .refresh_inflight = false,
                                 .nonce = {},
                                 .ciphertext = {}};
        const std::string associated = grant_associated_data(store->key, row);
        // Sealing picks the nonce, so it has to be copied into the row together with the
        // ciphertext; either one without the other would not open.
        const auto sealed =
            storage::seal_value(c.plaintext, store->vault_key.bytes(),
                                {reinterpret_cast<const std::uint8_t*>(associated.data()), associated.size()});
        ASSERT_TRUE(sealed.has_value());
        row.nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
        row.ciphertext = sealed->ciphertext;
        const auto opened = unseal_mcp_grant(*store, row);
        EXPECT_EQ(opened.has_value(), c.opens) << c.name;
        if (!c.opens) {
            EXPECT_EQ(opened.error(), RemoteMcpError::unauthorized) << c.name;
        }
    }
}

// Pins the exact text. Any change to the order, the label or the escaping would give other
// associated data, and rows sealed before the change would no longer open.
TEST_F(GrantRows, TheAssociatedDataBindsEveryPlainColumnInItsOrder) {
    // The quote in the client id shows that values are escaped: c"1 appears as "c\"1" and cannot
    // end its own field early. Numbers and the marker appear without quotes.
    const storage::McpGrantRow row{.issuer = std::string(kIssuer),
                                   .client_id = "c\"1",
                                   .scope = std::string(kRemoteGrantScope),
                                   .expires_at = 1700000000,
                                   .revision = 42,
                                   .refresh_inflight = true,
                                   .nonce = {},
                                   .ciphertext = {}};
    EXPECT_EQ(grant_associated_data(store->key, row),
              "[\"zarnel-divuved:remote-mcp:grant-seal:v1\",\"11111111-2222-4333-8444-555555555555\",\"production\","
              "\"66666666-7777-4888-8999-aaaaaaaaaaaa\",\"https://engineer.example.test\",\"c\\\"1\","
              "\"race-engineer:read race-engineer:write\",1700000000,42,true]");
}

// Covers both sides of the length limits and shows that a refused grant does not even use up a
// revision.
TEST_F(GrantRows, NewGrantsAreCheckedBeforeAnythingIsWritten) {
    // Applies one change to a valid grant, so each case built this way differs from an accepted
    // one in a single field.
    const auto with = [](auto change) {
        NewMcpGrant grant = new_grant();
        change(grant);
        return grant;
    };
    struct Case {
        std::string name;
        NewMcpGrant grant;
        std::int64_t expires_at;
        bool valid;
    };
    std::vector<Case> cases;
    // 16,384 characters are the longest accepted access token. The expiry of 5 is already past,
    // which is allowed: only its being above 0 counts.
    cases.push_back({"longest access token", new_grant(std::string(16'384, 'a')), 5, true});
    cases.push_back({"access token too long", new_grant(std::string(16'385, 'a')), 5, false});
    cases.push_back({"empty access token", new_grant(""), 5, false});
    cases.push_back({"access token of other characters", new_grant("tok en"), 5, false});
    cases.push_back({"zero expiry", new_grant(), 0, false});
    cases.push_back({"scope in the other order",
                     with([](NewMcpGrant& g) { g.scope = "race-engineer:write race-engineer:read"; }), 5, false});
    cases.push_back({"client id of 200 bytes", with([](NewMcpGrant& g) { g.client_id = std::string(200, '~'); }), 5,
                     true});
    cases.push_back(
        {"client id of 201 bytes", with([](NewMcpGrant& g) { g.client_id = std::string(201, 'c'); }), 5, false});
    cases.push_back({"client id with a blank", with([](NewMcpGrant& g) { g.client_id = "client 7"; }), 5, false});
    cases.push_back({"empty client id", with([](NewMcpGrant& g) { g.client_id.clear(); }), 5, false});
    // Dropping the first 4 characters removes the real prefix and keeps the valid 43 that follow,
    // so the prefix alone is at fault.
    cases.push_back({"refresh token with another prefix", with([](NewMcpGrant& g) {
                         g.refresh_token = core::SecretText("xyz_" + refresh_token('r').substr(4));
                     }),
                     5, false});
    for (Case& c : cases) {
        const auto stored = store_mcp_grant(*store, c.grant, c.expires_at, std::nullopt);
        EXPECT_EQ(stored.has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(stored.error(), RemoteMcpError::invalid_payload) << c.name;
            // The counter is still 0, so the check came before a revision was taken.
            EXPECT_EQ(storage::select_last_vault_revision(store->connection).value(), 0) << c.name;
        } else {
            EXPECT_EQ(load_mcp_grant(*store).value()->access_token.view(), c.grant.access_token.view()) << c.name;
            sql("DELETE FROM mcp_grants");
            // An accepted case moved the counter to 1. It is set back because the refused cases
            // that follow expect to find 0.
            sql("UPDATE mcp_vault_state SET last_revision=0");
        }
    }
}

TEST_F(GrantRows, TheRefreshTokenFormIsCanonicalBase64urlOfThirtyTwoBytes) {
    // With bytes of 0x01 the last character holds the bits 0001 and two unused zeros, 000100,
    // which is E. Adding 1 gives F, 000101: the same 32 bytes to a lenient decoder, but another
    // text.
    std::string trailing_bits = refresh_token('\x01');
    // 32 bytes end in a character that carries 2 unused bits: make them non-zero.
    trailing_bits.back() = static_cast<char>(trailing_bits.back() + 1);
    // The padded case has the right total length of 47, so it fails on its characters and not on
    // its size.
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
             {refresh_token('r'), true},
             {trailing_bits, false},
             {refresh_token('r').substr(0, 46), false},
             {refresh_token('r') + "A", false},
             {"zvr-" + refresh_token('r').substr(4), false},
             {std::string(kPrefix) + std::string(42, 'A') + "=", false},
         }) {
        EXPECT_EQ(is_refresh_token_form(text, kPrefix), valid) << text;
    }
}

// The expected revision acts as compare-and-swap: of two writers that read the same revision, the
// second gets conflict instead of overwriting the first.
TEST_F(GrantRows, StoringComparesTheRevisionAndTheExpectation) {
    // A first grant must find no row, a replacing one the row at its revision.
    EXPECT_EQ(store_mcp_grant(*store, new_grant(), now() + 60, 1).error(), RemoteMcpError::conflict);
    const std::int64_t first = store_first("first");
    EXPECT_EQ(store_mcp_grant(*store, new_grant(), now() + 60, std::nullopt).error(), RemoteMcpError::conflict);
    const auto replaced = store_mcp_grant(*store, new_grant("second"), now() + 60, first);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, first + 1);
    const auto before = stored_row();
    // Revision first was valid until the store above replaced it; using it again is what a writer
    // with an old view would do.
    EXPECT_EQ(store_mcp_grant(*store, new_grant("third"), now() + 60, first).error(), RemoteMcpError::conflict);
    EXPECT_EQ(stored_row(), before);
    EXPECT_EQ(load_mcp_grant(*store).value()->access_token.view(), "second");
    // A row that no longer opens is not silently replaced.
    sql("UPDATE mcp_grants SET ciphertext=zeroblob(60)");
    // The revision given is the right one, so the error comes from opening the existing row, which
    // an unmarked row must pass before it is replaced.
    EXPECT_EQ(store_mcp_grant(*store, new_grant("fourth"), now() + 60, *replaced).error(),
              RemoteMcpError::unauthorized);
}

// The row limit counts scopes, not stores, so a scope that already has a row can still be written
// when the table is full.
TEST_F(GrantRows, AFullVaultRefusesANewScopeButStillReplaces) {
    for (int i = 0; i < kMaxGrantRows; ++i) {
        // The key selects the row, so each pass fills another scope: the first workspace ends in
        // 000000000001, the next in 000000000002.
        store->key.workspace = "66666666-7777-4888-8999-" + fmt::format("{:012x}", i + 1);
        ASSERT_TRUE(store_mcp_grant(*store, new_grant(), now() + 60, std::nullopt).has_value()) << i;
    }
    store->key.workspace = "66666666-7777-4888-8999-ffffffffffff";
    EXPECT_EQ(store_mcp_grant(*store, new_grant(), now() + 60, std::nullopt).error(),
              RemoteMcpError::capacity_exceeded);
    store->key.workspace = "66666666-7777-4888-8999-000000000001";
    // That workspace was filled first, in a fresh database, and so holds revision 1.
    const auto replaced = store_mcp_grant(*store, new_grant("again"), now() + 60, 1);
    ASSERT_TRUE(replaced.has_value());
    // The counter is shared by all scopes. The loop used 1 to kMaxGrantRows and the refused store
    // used none, so the next one is kMaxGrantRows + 1.
    EXPECT_EQ(*replaced, kMaxGrantRows + 1);
    EXPECT_EQ(storage::count_mcp_grant_rows(store->connection).value(), kMaxGrantRows);
}

// A revision given out twice would let a writer holding the old one pass the comparison against a
// different grant.
TEST_F(GrantRows, RevisionsAreNeverReusedAndEndAtTheLargestInteger) {
    sql("UPDATE mcp_vault_state SET last_revision=40");
    EXPECT_EQ(store_first(), 41);
    sql("DELETE FROM mcp_grants");
    EXPECT_EQ(store_first(), 42);
    sql("DELETE FROM mcp_grants");
    // This is the largest signed 64-bit value. There is no next revision, so the store is refused
    // instead of wrapping around, and no row is left behind.
    sql("UPDATE mcp_vault_state SET last_revision=9223372036854775807");
    EXPECT_EQ(store_mcp_grant(*store, new_grant(), now() + 60, std::nullopt).error(),
              RemoteMcpError::capacity_exceeded);
    EXPECT_FALSE(read_mcp_grant_row(*store).value().has_value());
}

// The marker records that a refresh may be under way. While it is set the grant does not load, so
// a refresh token that may already be spent is not used again.
TEST_F(GrantRows, TheRefreshMarkerLocksTheGrantUntilItIsReleasedOrReplaced) {
    const std::int64_t revision = store_first();
    // RemoteStatus holds an error or nothing, and nullopt is success. Releasing a marker that is
    // not set is a conflict, as is setting one at another revision.
    EXPECT_EQ(release_refresh_marker(*store, revision), RemoteStatus(RemoteMcpError::conflict));
    EXPECT_EQ(set_refresh_marker(*store, revision + 1), RemoteStatus(RemoteMcpError::conflict));
    ASSERT_EQ(set_refresh_marker(*store, revision), std::nullopt);
    // Setting it twice fails as well, so only one caller can claim the refresh of a revision.
    EXPECT_EQ(set_refresh_marker(*store, revision), RemoteStatus(RemoteMcpError::conflict));
    EXPECT_EQ(load_mcp_grant(*store).error(), RemoteMcpError::refresh_uncertain);
    EXPECT_EQ(read_mcp_grant_revision(*store).value(), std::optional<std::int64_t>(revision));
    // Re-sealed with the marker bound in: the same revision, a fresh nonce.
    const auto marked = stored_row();
    EXPECT_TRUE(marked.refresh_inflight);
    EXPECT_EQ(marked.revision, revision);

    ASSERT_EQ(release_refresh_marker(*store, revision), std::nullopt);
    EXPECT_EQ(load_mcp_grant(*store).value()->revision, revision);

    ASSERT_EQ(set_refresh_marker(*store, revision), std::nullopt);
    NewMcpGrant other_client = new_grant("refreshed");
    other_client.client_id = "client-8";
    // A refresh must come back for the same client. The refusal leaves the row at its revision, so
    // the matching result below can still be stored.
    EXPECT_EQ(store_refreshed_mcp_grant(*store, other_client, now() + 60, revision).error(),
              RemoteMcpError::account_mismatch);
    const auto refreshed = store_refreshed_mcp_grant(*store, new_grant("refreshed", 's'), now() + 60, revision);
    ASSERT_TRUE(refreshed.has_value());
    // That the grant loads again shows that storing the refreshed tokens also cleared the marker.
    const auto loaded = load_mcp_grant(*store);
    EXPECT_EQ(loaded.value()->access_token.view(), "refreshed");
    EXPECT_EQ(loaded.value()->refresh_token.view(), refresh_token('s'));
    EXPECT_EQ(loaded.value()->revision, *refreshed);
}

// A marked row may hold a spent token, and a new sign-in makes its contents irrelevant. Unlike an
// unmarked row, it is replaced without having to open first.
TEST_F(GrantRows, ANewAuthorizationReplacesAMarkedRowWithoutOpeningIt) {
    const std::int64_t revision = store_first();
    ASSERT_EQ(set_refresh_marker(*store, revision), std::nullopt);
    // Makes the row impossible to open, so the store below can succeed only by not trying.
    sql("UPDATE mcp_grants SET ciphertext=zeroblob(60)");
    const auto replaced = store_mcp_grant(*store, new_grant("fresh"), now() + 60, revision);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(load_mcp_grant(*store).value()->access_token.view(), "fresh");
}

TEST_F(GrantRows, AWriterOfAnotherConnectionMakesAStoreFailAfterTheBusyTimeOut) {
    const std::int64_t revision = store_first();
    auto other = storage::Connection::open(dir / kFile, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.has_value());
    // BEGIN IMMEDIATE takes the write lock at once, without a write of its own, so the store has
    // to wait and then gives up.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").has_value());
    EXPECT_EQ(store_mcp_grant(*store, new_grant("second"), now() + 60, revision).error(),
              RemoteMcpError::storage_unavailable);
    ASSERT_TRUE(other->execute_batch("ROLLBACK").has_value());
    // The same revision is still accepted, so the failed attempt changed nothing.
    EXPECT_TRUE(store_mcp_grant(*store, new_grant("second"), now() + 60, revision).has_value());
}

TEST(GrantExpiry, ExpiryIsNowPlusTheLifetimeWithinSixtyFourBits) {
    core::FakeClock clock;
    const std::int64_t now = *current_unix_seconds(clock);
    EXPECT_EQ(expiry_after(3600, clock).value(), now + 3600);
    // The longest lifetime that fits: now plus (max - now) is exactly the largest 64-bit value.
    // One second more is refused below as invalid_payload instead of overflowing.
    EXPECT_EQ(expiry_after(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now), clock).value(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(expiry_after(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now) + 1, clock)
                  .error(),
              RemoteMcpError::invalid_payload);
    // One second before the clock's zero there is no usable current time, which is reported as
    // unavailable and not as a fault of the lifetime.
    clock.set_wall(core::WallTime{} - std::chrono::seconds(1));
    EXPECT_EQ(expiry_after(1, clock).error(), RemoteMcpError::unavailable);
}

}  // namespace grant_rows_test
}  // namespace zv::engineer
