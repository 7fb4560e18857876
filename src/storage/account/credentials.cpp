/*
 * Keeps one access token in row 1 of the credentials table, encrypted under a key derived from the
 * machine id. Storing derives the key, seals the token and upserts the row; loading reverses this
 * and hands back the plain token with the user id. Loading folds three cases into an empty result:
 * no row, no key and a token that does not open. Only the last of these deletes the row, while
 * database errors while reading it come back as errors.
 */
#include "storage/account/credentials.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace zv::storage {

namespace {

struct SealedRow {
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> nonce;
    std::optional<std::string> user_id;
};

// Reads the row and lets its statement go, so the row can be deleted after.
Result<std::optional<SealedRow>> read_sealed_row(Connection& connection) {
    auto stmt =
        ZV_TRY(connection.prepare("SELECT access_token_encrypted, token_nonce, user_id FROM credentials WHERE id = 1"));
    auto has_row = ZV_TRY(stmt.step());
    // A missing row is an empty optional, not an error, so the caller can tell "signed out" from a
    // failed read.
    if (!has_row) return std::optional<SealedRow>{};
    SealedRow sealed;
    RowReader row(stmt);
    row.read(0, sealed.ciphertext);
    row.read(1, sealed.nonce);
    row.read(2, sealed.user_id);
    if (row.error()) return std::unexpected(*row.error());
    return std::optional<SealedRow>(std::move(sealed));
}

}  // namespace

Result<std::optional<StoredCredentials>> load_credentials(Connection& connection, const MachineIdSource& machine_id) {
    // Derived before the read, so a failed lookup can be told apart from a bad row.
    auto machine_key = derive_credential_key(machine_id);
    auto sealed = ZV_TRY(read_sealed_row(connection));
    if (!sealed) return std::optional<StoredCredentials>{};

    const auto log = core::log::target("storage::crypto");
    // Checked only after the row is known to exist, so a signed-out user gets no warning about the
    // key. The row stays untouched, and a later call can still open it once the machine id can be
    // read.
    if (!machine_key) {
        core::log::event(log, core::log::Level::warn,
                         fmt::format("Cannot derive encryption key: {} - keeping credentials for retry",
                                     machine_key.error()));
        return std::optional<StoredCredentials>{};
    }
    auto token = open_sealed_value(sealed->ciphertext, sealed->nonce, *machine_key);
    if (!token) {
        core::log::event(log, core::log::Level::warn,
                         "Credential decryption failed - machine ID may have changed. Clearing stored credentials.");
        (void)clear_credentials(connection);
        core::log::event(log, core::log::Level::info, "User will need to re-authenticate");
        return std::optional<StoredCredentials>{};
    }
    return std::optional<StoredCredentials>(StoredCredentials{std::move(*token), std::move(sealed->user_id)});
}

std::expected<void, std::string> store_credentials(Connection& connection, std::string_view access_token,
                                                   std::string_view user_id, const MachineIdSource& machine_id,
                                                   const core::Clock& clock) {
    auto key = derive_credential_key(machine_id);
    if (!key) {
        core::log::event(core::log::target("storage::crypto"), core::log::Level::warn,
                         fmt::format("Cannot derive encryption key: {} - credentials will not be stored", key.error()));
        return std::unexpected(std::move(key.error()));
    }
    // Sealing yields the ciphertext and its nonce as a pair; both go into the same statement
    // below, because opening the token needs the two that belong together.
    auto sealed = ZV_TRY(
        seal_value({reinterpret_cast<const std::uint8_t*>(access_token.data()), access_token.size()}, *key));
    const std::string now = rfc3339_text(clock.wall_now());
    // The time ?4 fills both date columns on a first insert. On a conflict the SET list leaves out
    // created_at, so only updated_at moves: a first store at 10:00 and a second at 11:00 leave
    // 10:00 and 11:00.
    auto written = connection.execute(
        "INSERT INTO credentials (id, access_token_encrypted, token_nonce, user_id, created_at, updated_at) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT(id) DO UPDATE SET access_token_encrypted = excluded.access_token_encrypted, "
        "token_nonce = excluded.token_nonce, user_id = excluded.user_id, updated_at = excluded.updated_at",
        Blob(sealed.ciphertext), Blob(sealed.nonce), user_id, now);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

Result<int> clear_credentials(Connection& connection) {
    return connection.execute("DELETE FROM credentials WHERE id = 1");
}

}  // namespace zv::storage
