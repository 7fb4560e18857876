/*
 * Keeps the OAuth grant of one account, environment and workspace as a sealed vault row and
 * carries it through authorization and refresh. Storing goes from value checks through a packed
 * record to a seal that also covers the row's other columns; loading runs that path backwards and
 * stops at the first mismatch. Changes to a stored grant name the revision they start from, so a
 * caller holding an old one gets a conflict instead of overwriting newer tokens. A refresh sets
 * the marker first, then stores new tokens or releases it; until then loading is refused.
 */
#include "engineer/remote_mcp_grants.hpp"

#include "core/base64url.hpp"
#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "storage/sealed.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace zv::engineer {

namespace {

// Names the record kind and its version; every build that reads existing
// vaults must keep it.
constexpr std::string_view kGrantSealLabel = "zarnel-divuved:remote-mcp:grant-seal:v1";
// Catches an accidental edit that changes the label's length; one that keeps the length still
// passes.
static_assert(kGrantSealLabel.size() == 39);

constexpr std::string_view kRecordMagic = "ZNMCP";
constexpr std::uint8_t kRecordVersion = 1;
// Five bytes of magic, one of version and two 4-byte lengths: 5 + 1 + 4 + 4 = 14. The literal
// offsets 5, 6 and 10 used below follow from this layout and must change with it.
constexpr std::size_t kRecordHeaderBytes = 14;
// Four prefix characters plus 43 of unpadded base64url: 32 bytes are 256 bits, which at 6 bits a
// character take 43.
constexpr std::size_t kRefreshTokenChars = 47;
constexpr std::size_t kRefreshPrefixChars = 4;
constexpr std::size_t kRefreshSecretBytes = 32;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


// The check takes its text by value and hands it back, so it gets a copy; the returned copy is
// again a token and is wiped before it is freed.
bool is_bearer_text(std::string_view text) {
    std::string copy(text);
    auto checked = check_bearer_token_text(std::move(copy));
    if (checked) core::wipe_secret(*checked);
    return checked.has_value();
}

// Big-endian, so 300 is stored as 00 00 01 2C. The caller guarantees four bytes at `offset` and a
// value that fits 32 bits, since higher bits are dropped.
void put_u32(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t value) {
    out[offset] = static_cast<std::uint8_t>(value >> 24);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    out[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    out[offset + 3] = static_cast<std::uint8_t>(value);
}

std::size_t get_u32(std::span<const std::uint8_t> in, std::size_t offset) {
    return (std::size_t{in[offset]} << 24) | (std::size_t{in[offset + 1]} << 16) |
           (std::size_t{in[offset + 2]} << 8) | std::size_t{in[offset + 3]};
}

// Magic, version, both lengths, both tokens.
std::vector<std::uint8_t> sealed_record(std::string_view access, std::string_view refresh) {
    // Sized once, so the plaintext tokens are not left behind in a buffer freed by growth. The
    // caller has to wipe the result.
    std::vector<std::uint8_t> record(kRecordHeaderBytes + access.size() + refresh.size());
    std::copy(kRecordMagic.begin(), kRecordMagic.end(), record.begin());
    record[5] = kRecordVersion;
    put_u32(record, 6, access.size());
    put_u32(record, 10, refresh.size());
    std::copy(access.begin(), access.end(), record.begin() + kRecordHeaderBytes);
    std::copy(refresh.begin(), refresh.end(), record.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderBytes + access.size()));
    return record;
}

struct RecordTokens {
    core::SecretText access;
    core::SecretText refresh;
};

// Accepts just what sealed_record lays out, and applies the token rules again although the seal
// has already authenticated the bytes.
std::optional<RecordTokens> read_record(std::span<const std::uint8_t> record, std::string_view refresh_prefix) {
    if (record.size() < kRecordHeaderBytes) return std::nullopt;
    if (!std::equal(kRecordMagic.begin(), kRecordMagic.end(), record.begin()) || record[5] != kRecordVersion) {
        return std::nullopt;
    }
    const std::size_t access_size = get_u32(record, 6);
    const std::size_t refresh_size = get_u32(record, 10);
    // Bounding both lengths first keeps the sum below from overflowing. An empty refresh token
    // gets past this line but fails the form check further down.
    if (access_size < 1 || access_size > kMaxGrantTokenBytes || refresh_size > kMaxGrantTokenBytes) return std::nullopt;
    // Exact equality keeps both slices in range and refuses trailing bytes: lengths 100 and 47
    // need a record of 14 + 100 + 47 = 161 bytes.
    if (record.size() != kRecordHeaderBytes + access_size + refresh_size) return std::nullopt;
    const auto text_at = [&](std::size_t offset, std::size_t size) {
        const auto part = record.subspan(offset, size);
        return core::SecretText(std::string(part.begin(), part.end()));
    };
    RecordTokens tokens{text_at(kRecordHeaderBytes, access_size), text_at(kRecordHeaderBytes + access_size, refresh_size)};
    if (!core::is_valid_utf8(tokens.access.view()) || !core::is_valid_utf8(tokens.refresh.view())) return std::nullopt;
    if (!is_refresh_token_form(tokens.refresh.view(), refresh_prefix)) return std::nullopt;
    if (!is_bearer_text(tokens.access.view()) || !is_bearer_text(tokens.refresh.view())) return std::nullopt;
    return tokens;
}

RemoteMcpError storage_failure() { return RemoteMcpError::storage_unavailable; }

template <class T>
RemoteResult<T> stored(storage::Result<T> result) {
    if (!result) return std::unexpected(storage_failure());
    return std::move(*result);
}

// A status is empty on success and holds the error otherwise, the reverse of a result; hence
// callers write `if (auto failed = ...)`.
RemoteStatus stored_status(const storage::Result<void>& result) {
    if (!result) return storage_failure();
    return std::nullopt;
}

NewMcpGrant grant_values(const McpGrant& grant) {
    return NewMcpGrant{grant.access_token.clone(), grant.refresh_token.clone(), grant.client_id, grant.scope};
}

// The scope's row inside an open transaction, when it carries `revision`
// and the marker `marker`; "conflict" otherwise.
RemoteResult<storage::McpGrantRow> row_at(GrantStore& store, std::int64_t revision, bool marker) {
    auto row = ZV_TRY(read_mcp_grant_row(store));
    // Tested before the row's validity, so a caller with an outdated revision hears "conflict"
    // even when the present row is also malformed. A missing row counts as a conflict too.
    if (!row || row->revision != revision || row->refresh_inflight != marker) {
        return std::unexpected(RemoteMcpError::conflict);
    }
    if (auto refused = check_mcp_grant_row(*row, store.issuer)) return std::unexpected(*refused);
    return std::move(*row);
}

// Seals the row's own tokens again at its revision and expiry with `marker`.
RemoteStatus reseal_row(GrantStore& store, std::int64_t revision, bool from_marker, bool to_marker) {
    // Reading and writing share one transaction, so the revision that was checked is still the one
    // being replaced.
    auto transaction = storage::Transaction::begin(store.connection, storage::Transaction::Mode::immediate);
    if (!transaction) return storage_failure();
    auto row = row_at(store, revision, from_marker);
    if (!row) return row.error();
    // The marker is part of the associated data, so it can't be flipped as a plain column: the row
    // is opened under its old marker and sealed under the new one. The revision stays, so the
    // caller's number remains good for the next step.
    auto grant = unseal_mcp_grant(store, *row);
    if (!grant) return grant.error();
    auto sealed = seal_mcp_grant(store, grant_values(*grant), row->expires_at, row->revision, to_marker);
    if (!sealed) return sealed.error();
    if (auto failed = write_mcp_grant_row(store, *sealed)) return failed;
    return stored_status(transaction->commit());
}

// Takes the next revision, seals with the marker clear, writes and commits.
RemoteResult<std::int64_t> write_new_revision(GrantStore& store, storage::Transaction& transaction,
                                              const NewMcpGrant& grant, std::int64_t expires_at) {
    // The counter and the row are committed together, and the revision is returned after the
    // commit succeeds, so a caller doesn't learn a number that was rolled back.
    auto revision = next_vault_revision(store.connection);
    if (!revision) return revision;
    const storage::McpGrantRow sealed = ZV_TRY(seal_mcp_grant(store, grant, expires_at, *revision, false));
    if (auto failed = write_mcp_grant_row(store, sealed)) return std::unexpected(*failed);
    if (auto failed = stored_status(transaction.commit())) return std::unexpected(*failed);
    return revision;
}

}  // namespace

VaultKey::VaultKey(std::span<const std::uint8_t, kBytes> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

VaultKey::~VaultKey() { core::wipe_secret(bytes_); }

// Moving an array copies it, so the source is wiped to keep one copy of the key. A moved-from key
// must not be used to seal or open rows.
VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { core::wipe_secret(other.bytes_); }

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
    // Without this test a self-assignment would wipe the key it is meant to keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        core::wipe_secret(other.bytes_);
    }
    return *this;
}

bool is_mcp_client_id(std::string_view text) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7E.
    return !text.empty() && text.size() <= kMaxClientIdBytes &&
           std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_refresh_token_form(std::string_view text, std::string_view prefix) {
    // The length test comes before the cut below, so the body is exactly 43 characters.
    if (prefix.size() != kRefreshPrefixChars || text.size() != kRefreshTokenChars || !text.starts_with(prefix)) {
        return false;
    }
    const auto body = text.substr(kRefreshPrefixChars);
    auto decoded = core::decode_base64url(body);
    if (!decoded) return false;
    // 43 characters carry 258 bits for a 256-bit secret, leaving two spare bits in the last one.
    // Encoding again and comparing refuses a text whose spare bits are set, so one secret has one
    // accepted spelling.
    const bool canonical = decoded->size() == kRefreshSecretBytes && core::encode_base64url(*decoded) == body;
    core::wipe_secret(*decoded);
    return canonical;
}

RemoteResult<std::int64_t> current_unix_seconds(const core::Clock& clock) {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    // Tested before the conversion to seconds, which truncates toward zero and would turn half a
    // second before 1970 into a valid 0.
    if (since_epoch < std::chrono::system_clock::duration::zero()) return std::unexpected(RemoteMcpError::unavailable);
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

RemoteResult<std::int64_t> expiry_after(std::uint64_t seconds, const core::Clock& clock) {
    const auto now = current_unix_seconds(clock);
    if (!now) return now;
    // The current time is not negative, so this subtraction can't overflow. Comparing unsigned
    // values refuses a huge lifetime before the cast could make it negative; at time 1,000 a
    // lifetime of 3,600 gives 4,600.
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - *now);
    if (seconds > room) return std::unexpected(RemoteMcpError::invalid_payload);
    return *now + static_cast<std::int64_t>(seconds);
}

// No clock is consulted: an expiry already in the past passes as long as it is above 0.
RemoteStatus check_new_mcp_grant(const NewMcpGrant& grant, std::int64_t expires_at, std::string_view refresh_prefix) {
    const bool valid = expires_at > 0 && grant.scope == kRemoteGrantScope && is_mcp_client_id(grant.client_id) &&
                       core::is_valid_utf8(grant.access_token.view()) && is_bearer_text(grant.access_token.view()) &&
                       is_refresh_token_form(grant.refresh_token.view(), refresh_prefix);
    if (!valid) return RemoteMcpError::invalid_payload;
    return std::nullopt;
}

// Looks at plain columns and sizes, so it can run before the cipher. Passing doesn't prove the
// columns genuine; that takes unseal_mcp_grant.
RemoteStatus check_mcp_grant_row(const storage::McpGrantRow& row, std::string_view issuer) {
    const bool valid = row.issuer == issuer && row.scope == kRemoteGrantScope && is_mcp_client_id(row.client_id) &&
                       row.expires_at > 0 && row.revision > 0 && row.nonce.size() == storage::kSealNonceBytes &&
                       row.ciphertext.size() <= kMaxGrantCiphertextBytes;
    if (!valid) return RemoteMcpError::unauthorized;
    return std::nullopt;
}

// Sealing and opening must rebuild identical bytes, so a change of order, spacing or escaping
// makes stored rows unopenable. Quoting keeps neighbours apart: "ab","c" and "a","bc" differ. With
// expiry 5000, revision 7 and no marker the text ends in `,5000,7,false]`.
std::string grant_associated_data(const storage::McpGrantKey& key, const storage::McpGrantRow& row) {
    std::string out = "[";
    for (const std::string_view text :
         {kGrantSealLabel, std::string_view(key.account_id), std::string_view(key.environment),
          std::string_view(key.workspace), std::string_view(row.issuer), std::string_view(row.client_id),
          std::string_view(row.scope)}) {
        core::append_json_string(out, text);
        out += ',';
    }
    out += std::to_string(row.expires_at);
    out += ',';
    out += std::to_string(row.revision);
    out += row.refresh_inflight ? ",true]" : ",false]";
    return out;
}

RemoteResult<storage::McpGrantRow> seal_mcp_grant(const GrantStore& store, const NewMcpGrant& grant,
                                                  std::int64_t expires_at, std::int64_t revision,
                                                  bool refresh_inflight) {
    // The columns are filled in before the associated data is built from them; the nonce and
    // ciphertext stay empty until the seal returns and are not part of that data.
    storage::McpGrantRow row{.issuer = store.issuer,
                             .client_id = grant.client_id,
                             .scope = grant.scope,
                             .expires_at = expires_at,
                             .revision = revision,
                             .refresh_inflight = refresh_inflight,
                             .nonce = {},
                             .ciphertext = {}};
    std::vector<std::uint8_t> record = sealed_record(grant.access_token.view(), grant.refresh_token.view());
    const std::string associated = grant_associated_data(store.key, row);
    auto sealed = storage::seal_value(record, store.vault_key.bytes(), bytes_of(associated));
    // Wiped before the result is examined, so the plaintext record goes on the failure path as
    // well.
    core::wipe_secret(record);
    if (!sealed) return std::unexpected(storage_failure());
    row.nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
    row.ciphertext = std::move(sealed->ciphertext);
    return row;
}

RemoteResult<McpGrant> unseal_mcp_grant(const GrantStore& store, const storage::McpGrantRow& row) {
    if (auto refused = check_mcp_grant_row(row, store.issuer)) return std::unexpected(*refused);
    const std::string associated = grant_associated_data(store.key, row);
    auto record = storage::open_sealed_bytes(row.ciphertext, row.nonce, store.vault_key.bytes(), bytes_of(associated));
    // A wrong key, a changed column and a damaged ciphertext all end here with the same answer.
    if (!record) return std::unexpected(RemoteMcpError::unauthorized);
    auto tokens = read_record(*record, store.refresh_token_prefix);
    core::wipe_secret(*record);
    if (!tokens) return std::unexpected(RemoteMcpError::unauthorized);

    std::uint64_t left = 0;
    // With expiry 10,000, a clock at 9,400 leaves 600 seconds and one at 2,000 leaves 8,000, cut
    // to 3,600. An expired grant is still returned, with 0 left.
    if (const auto now = current_unix_seconds(remote_clock(store.clock)); now && row.expires_at > *now) {
        left = std::min<std::uint64_t>(static_cast<std::uint64_t>(row.expires_at - *now), kMaxGrantLifetimeSeconds);
    } else if (!now) {
        // Without a usable clock the cap is reported instead of failing the load.
        left = kMaxGrantLifetimeSeconds;
    }
    return McpGrant{.access_token = std::move(tokens->access),
                    .refresh_token = std::move(tokens->refresh),
                    .client_id = row.client_id,
                    .scope = row.scope,
                    .issuer = row.issuer,
                    .expires_at = row.expires_at,
                    .revision = row.revision,
                    .expires_in = left};
}

RemoteResult<std::optional<storage::McpGrantRow>> read_mcp_grant_row(GrantStore& store) {
    return stored(storage::select_mcp_grant_row(store.connection, store.key));
}

RemoteResult<std::optional<std::int64_t>> read_mcp_grant_revision(GrantStore& store) {
    const auto row = ZV_TRY(read_mcp_grant_row(store));
    if (!row) return std::optional<std::int64_t>{};
    if (auto refused = check_mcp_grant_row(*row, store.issuer)) return std::unexpected(*refused);
    return std::optional<std::int64_t>(row->revision);
}

RemoteResult<std::optional<McpGrant>> load_mcp_grant(GrantStore& store) {
    const auto row = ZV_TRY(read_mcp_grant_row(store));
    if (!row) return std::optional<McpGrant>{};
    if (auto refused = check_mcp_grant_row(*row, store.issuer)) return std::unexpected(*refused);
    // The marker is examined before the row is opened, so a marked row reports "refreshUncertain"
    // whether or not its record would open.
    if (row->refresh_inflight) return std::unexpected(RemoteMcpError::refresh_uncertain);
    return std::optional<McpGrant>(ZV_TRY(unseal_mcp_grant(store, *row)));
}

RemoteStatus write_mcp_grant_row(GrantStore& store, const storage::McpGrantRow& row) {
    return stored_status(storage::upsert_mcp_grant_row(store.connection, store.key, row));
}

// One counter serves the whole vault, so revisions of different scopes come from the same sequence
// and a scope's own numbers may have gaps.
RemoteResult<std::int64_t> next_vault_revision(storage::Connection& connection) {
    auto last = stored(storage::select_last_vault_revision(connection));
    if (!last) return last;
    // Tested before adding one, because signed overflow is undefined.
    if (*last >= std::numeric_limits<std::int64_t>::max()) return std::unexpected(RemoteMcpError::capacity_exceeded);
    const std::int64_t next = *last + 1;
    if (auto failed = stored_status(storage::update_last_vault_revision(connection, next))) {
        return std::unexpected(*failed);
    }
    return next;
}

RemoteResult<std::int64_t> store_mcp_grant(GrantStore& store, const NewMcpGrant& grant, std::int64_t expires_at,
                                           std::optional<std::int64_t> expected_revision) {
    if (auto refused = check_new_mcp_grant(grant, expires_at, store.refresh_token_prefix)) {
        return std::unexpected(*refused);
    }
    auto transaction = storage::Transaction::begin(store.connection, storage::Transaction::Mode::immediate);
    if (!transaction) return std::unexpected(storage_failure());
    const auto row = ZV_TRY(read_mcp_grant_row(store));
    if (!row) {
        // The caller expected to replace a row that is no longer there.
        if (expected_revision) return std::unexpected(RemoteMcpError::conflict);
        // Counted for a new row alone, as a replacement adds none: with 127 rows the insert goes
        // ahead, with 128 it is refused.
        const auto rows = ZV_TRY(stored(storage::count_mcp_grant_rows(store.connection)));
        if (rows >= kMaxGrantRows) return std::unexpected(RemoteMcpError::capacity_exceeded);
    } else {
        // Also refuses a first grant, which names no revision, when the scope already has a row.
        if (!expected_revision || *expected_revision != row->revision) {
            return std::unexpected(RemoteMcpError::conflict);
        }
        if (auto refused = check_mcp_grant_row(*row, store.issuer)) return std::unexpected(*refused);
        // A marked row is not opened: its refresh token may be spent, and a
        // new authorization is exactly what ends that state.
        if (!row->refresh_inflight) ZV_TRY(unseal_mcp_grant(store, *row));
    }
    return write_new_revision(store, *transaction, grant, expires_at);
}

// Must be committed before the refresh request goes out: if the program stops in between, the next
// load finds the marker and doesn't reuse a token that may be spent.
RemoteStatus set_refresh_marker(GrantStore& store, std::int64_t revision) {
    return reseal_row(store, revision, false, true);
}

RemoteStatus release_refresh_marker(GrantStore& store, std::int64_t revision) {
    auto released = reseal_row(store, revision, true, false);
    // A conflict is handed back unlogged: the row is gone, has another revision or is no longer
    // marked, so there is no lock of this caller's left to report.
    if (!released || *released == RemoteMcpError::conflict) return released;
    core::log::event(core::log::logger<"engineer::remote_mcp">(), core::log::Level::warn,
                     "could not release the MCP refresh marker; the saved connection stays locked",
                     {{"reason", remote_mcp_error_name(*released)}});
    return RemoteMcpError::storage_unavailable;
}

RemoteResult<std::int64_t> store_refreshed_mcp_grant(GrantStore& store, const NewMcpGrant& grant,
                                                     std::int64_t expires_at, std::int64_t revision) {
    if (auto refused = check_new_mcp_grant(grant, expires_at, store.refresh_token_prefix)) {
        return std::unexpected(*refused);
    }
    auto transaction = storage::Transaction::begin(store.connection, storage::Transaction::Mode::immediate);
    if (!transaction) return std::unexpected(storage_failure());
    const storage::McpGrantRow row = ZV_TRY(row_at(store, revision, true));
    // Opening the old row authenticates the client id and scope that the new grant is compared
    // with.
    const McpGrant old = ZV_TRY(unseal_mcp_grant(store, row));
    if (old.client_id != grant.client_id || old.scope != grant.scope) {
        return std::unexpected(RemoteMcpError::account_mismatch);
    }
    // Writes with the marker clear, which ends the refresh; an error before the commit leaves the
    // old row marked.
    return write_new_revision(store, *transaction, grant, expires_at);
}

}  // namespace zv::engineer
