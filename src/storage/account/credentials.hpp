#pragma once

// The sealed access token of the signed-in account: the one credentials row.
// The token is sealed under this machine's key before it reaches the row.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/sealed.hpp"
#include "storage/time_text.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

struct StoredCredentials {
    std::string access_token;
    std::optional<std::string> user_id;

    friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// The token and user id, or nothing when there is no row or it cannot be
// opened now. A row that does not open under this machine's key (the machine
// id changed, or the file came from another machine) is deleted so the user
// signs in again; one that waits only on a failed key lookup is kept.
Result<std::optional<StoredCredentials>> load_credentials(Connection& connection,
                                                          const MachineIdSource& machine_id = system_machine_id());

// Seals the token under this machine's key and writes row 1 with the user id.
// A row already there keeps its created_at (the first sign-in on this
// computer); the token, nonce, user id and updated_at are replaced. Fails with
// the display text of the key derivation, the sealing or the database; a
// failed key derivation is logged (never the token).
std::expected<void, std::string> store_credentials(Connection& connection, std::string_view access_token,
                                                   std::string_view user_id,
                                                   const MachineIdSource& machine_id = system_machine_id(),
                                                   const core::Clock& clock = system_clock());

// Deletes the row; the number of rows deleted (0 or 1).
Result<int> clear_credentials(Connection& connection);

}  // namespace zv::storage
