/*
 * Loads the stored access token by reading the single credentials row and opening it with a key
 * derived from the machine id. A missing row, a failed key derivation and a token that does not
 * open all give the caller an empty result, while a database read error is returned as an error.
 * The row is deleted just in the case where a key was available and did not open it.
 */
#include "storage/credentials.hpp"

#include "core/log.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace zv::storage {

namespace {

// The row as stored, still encrypted; `user_id` may be NULL, the other two may not.
struct SealedRow {
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> nonce;
    std::optional<std::string> user_id;
};

// Reads the row and lets its statement go, so the row can be deleted after.
Result<std::optional<SealedRow>> read_sealed_row(Connection& connection) {
    auto stmt = connection.prepare("SELECT access_token_encrypted, token_nonce, user_id FROM credentials WHERE id = 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::optional<SealedRow>{};
    SealedRow sealed;
    RowReader row(*stmt);
    row.read(0, sealed.ciphertext);
    row.read(1, sealed.nonce);
    row.read(2, sealed.user_id);
    // One check after the three reads covers them all, before any of the values is used.
    if (row.error()) return std::unexpected(*row.error());
    return std::optional<SealedRow>(std::move(sealed));
}

}  // namespace

Result<std::optional<StoredCredentials>> load_credentials(Connection& connection, const MachineIdSource& machine_id) {
    // Derived before the read, so a failed lookup can be told apart from a bad row.
    auto machine_key = derive_credential_key(machine_id);
    auto sealed = read_sealed_row(connection);
    if (!sealed) return std::unexpected(sealed.error());
    if (!*sealed) return std::optional<StoredCredentials>{};

    const auto log = core::log::target("storage::crypto");
    // Looked at once a row is known to exist, so a signed-out user with no row gets no warning
    // about the key. Returning here leaves the row for a later attempt.
    if (!machine_key) {
        core::log::event(log, core::log::Level::warn,
                         fmt::format("Cannot derive encryption key: {} - keeping credentials for retry",
                                     machine_key.error()));
        return std::optional<StoredCredentials>{};
    }
    // Any failure to open the value leads to the deletion below, whatever its cause.
    auto token = open_sealed_value((*sealed)->ciphertext, (*sealed)->nonce, *machine_key);
    if (!token) {
        core::log::event(log, core::log::Level::warn,
                         "Credential decryption failed - machine ID may have changed. Clearing stored credentials.");
        (void)clear_credentials(connection);
        core::log::event(log, core::log::Level::info, "User will need to re-authenticate");
        return std::optional<StoredCredentials>{};
    }
    return std::optional<StoredCredentials>(StoredCredentials{std::move(*token), std::move((*sealed)->user_id)});
}

// Opens no transaction, so it also works inside a caller's; with no row it succeeds and returns 0.
Result<int> clear_credentials(Connection& connection) {
    return connection.execute("DELETE FROM credentials WHERE id = 1");
}

}  // namespace zv::storage
