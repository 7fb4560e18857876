#pragma once

// The grant rows of the remote engineer's vault: one OAuth grant per account,
// environment and workspace, its two tokens sealed with AES-256-GCM under the
// vault key and every other column bound to the seal as associated data, so a
// row changed outside the program no longer opens. Every operation answers a
// RemoteMcpError; a row that fails its checks is "unauthorized" and is left
// as it is (authorizing again writes over it).

#include "core/clock.hpp"
#include "core/secret.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "storage/connection.hpp"
#include "storage/stores/mcp_grants.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::engineer {

// The one scope the server grants.
inline constexpr std::string_view kRemoteGrantScope = "race-engineer:read race-engineer:write";
// Grant rows of the whole vault, all scopes together.
inline constexpr std::int64_t kMaxGrantRows = 128;
inline constexpr std::size_t kMaxClientIdBytes = 200;
inline constexpr std::size_t kMaxGrantTokenBytes = 16'384;
// The sealed record of two largest tokens and its tag.
inline constexpr std::size_t kMaxGrantCiphertextBytes = 32'832;
// The remaining lifetime a loaded grant reports is never more than this.
inline constexpr std::uint64_t kMaxGrantLifetimeSeconds = 3'600;

// The 32-byte AES-256 key of one open vault; in memory only, wiped when dropped.
class VaultKey {
public:
    static constexpr std::size_t kBytes = 32;

    VaultKey() = default;
    explicit VaultKey(std::span<const std::uint8_t, kBytes> bytes);
    ~VaultKey();
    VaultKey(VaultKey&& other) noexcept;
    VaultKey& operator=(VaultKey&& other) noexcept;
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;

    std::span<const std::uint8_t, kBytes> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, kBytes> bytes_{};
};

// The grant values an authorization or a refresh hands over to be stored.
struct NewMcpGrant {
    core::SecretText access_token;
    core::SecretText refresh_token;
    std::string client_id;
    std::string scope;
};

// A stored grant, opened.
struct McpGrant {
    core::SecretText access_token;
    core::SecretText refresh_token;
    std::string client_id;
    std::string scope;
    // The server that issued it: the vault's issuer.
    std::string issuer;
    // Unix seconds.
    std::int64_t expires_at = 0;
    std::int64_t revision = 0;
    // Seconds until expiry from the time it was opened: 0 once expired, at
    // most kMaxGrantLifetimeSeconds.
    std::uint64_t expires_in = 0;
};

// What every row operation of one vault works on: its connection (used by
// one caller at a time, under the vault's owner lock), the scope's row key,
// the issuer the rows must carry, the key and the build's refresh-token
// prefix.
struct GrantStore {
    storage::Connection connection;
    storage::McpGrantKey key;
    std::string issuer;
    VaultKey vault_key;
    std::string refresh_token_prefix;
    // The wall clock of expiries; the system clock when null.
    const core::Clock* clock = nullptr;
};

// Four bytes of the authorization server's fixed prefix, then 43 characters
// of canonical unpadded base64url that decode to exactly 32 bytes.
// 1 to 200 bytes, each a printable ASCII character other than the space.
bool is_mcp_client_id(std::string_view text);

bool is_refresh_token_form(std::string_view text, std::string_view prefix);

// Seconds since 1970 now: "unavailable" for a clock before 1970.
RemoteResult<std::int64_t> current_unix_seconds(const core::Clock& clock);

// Now plus `seconds` in Unix seconds: "unavailable" for a clock before 1970,
// "invalidPayload" when the sum does not fit a signed 64-bit value.
RemoteResult<std::int64_t> expiry_after(std::uint64_t seconds, const core::Clock& clock);

// None when the grant may be stored: expiry above 0, the one scope, a client
// id of 1 to 200 bytes of 0x21-0x7E, an access token of bearer token text,
// a refresh token of the fixed form; "invalidPayload" otherwise.
RemoteStatus check_new_mcp_grant(const NewMcpGrant& grant, std::int64_t expires_at, std::string_view refresh_prefix);

// None when a stored row may be opened: the vault's issuer byte for byte, the
// one scope, a client id of the accepted form, expiry and revision above 0, a
// 12-byte nonce and at most 32,832 bytes of ciphertext; "unauthorized" otherwise.
RemoteStatus check_mcp_grant_row(const storage::McpGrantRow& row, std::string_view issuer);

// The compact JSON array the seal binds: the build's label, the three key
// texts, issuer, client id, scope, expiry, revision and marker.
std::string grant_associated_data(const storage::McpGrantKey& key, const storage::McpGrantRow& row);

// The row of `grant` for the store's scope under a fresh random nonce;
// "storageUnavailable" when the random source or the cipher fails.
RemoteResult<storage::McpGrantRow> seal_mcp_grant(const GrantStore& store, const NewMcpGrant& grant,
                                                  std::int64_t expires_at, std::int64_t revision,
                                                  bool refresh_inflight);

// The grant of a row: "unauthorized" for a row that fails its check, does not
// authenticate or holds a record of another form.
RemoteResult<McpGrant> unseal_mcp_grant(const GrantStore& store, const storage::McpGrantRow& row);

// The scope's row as stored, none without one; "storageUnavailable" for any
// read failure.
RemoteResult<std::optional<storage::McpGrantRow>> read_mcp_grant_row(GrantStore& store);

// The revision of the scope's checked row (its marker and record are not
// looked at); none without a row.
RemoteResult<std::optional<std::int64_t>> read_mcp_grant_revision(GrantStore& store);

// The scope's usable grant: none without a row; "refreshUncertain" while its
// refresh marker is set (the server may already have replaced the refresh
// token); otherwise the opened grant. Writes nothing.
RemoteResult<std::optional<McpGrant>> load_mcp_grant(GrantStore& store);

// Inserts or replaces the scope's row.
RemoteStatus write_mcp_grant_row(GrantStore& store, const storage::McpGrantRow& row);

// Inside the caller's transaction: the counter plus one, stored;
// "capacityExceeded" once it has reached 2^63 - 1.
RemoteResult<std::int64_t> next_vault_revision(storage::Connection& connection);

// Stores new tokens in one immediate transaction: a first grant (no expected
// revision) needs no row for the scope and fewer than 128 rows in the vault;
// a replacing one needs the row at `expected_revision`, which must open
// unless its refresh marker is set. Answers the new revision, or
// "invalidPayload", "conflict", "capacityExceeded", the old row's error or
// "storageUnavailable"; nothing is written on failure.
RemoteResult<std::int64_t> store_mcp_grant(GrantStore& store, const NewMcpGrant& grant, std::int64_t expires_at,
                                           std::optional<std::int64_t> expected_revision);

// The refresh marker, each step one immediate transaction on the row at the
// revision the caller holds ("conflict" otherwise). Setting needs the marker
// clear, releasing and storing refreshed tokens need it set; setting and
// releasing re-seal the same tokens at the same revision, storing takes the
// next one and needs the client id and scope the refresh was made with
// ("accountMismatch").
RemoteStatus set_refresh_marker(GrantStore& store, std::int64_t revision);
// A failed release is logged: the stored grant stays locked until the user
// authorizes again. Its error is then "storageUnavailable".
RemoteStatus release_refresh_marker(GrantStore& store, std::int64_t revision);
RemoteResult<std::int64_t> store_refreshed_mcp_grant(GrantStore& store, const NewMcpGrant& grant,
                                                     std::int64_t expires_at, std::int64_t revision);

}  // namespace zv::engineer
