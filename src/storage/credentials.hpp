#pragma once

// The sealed access token of the signed-in account: the one credentials row.
// The sign-in code seals the token with seal_value and writes the row itself.

#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <optional>
#include <string>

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

// Deletes the row; the number of rows deleted (0 or 1).
Result<int> clear_credentials(Connection& connection);

}  // namespace zv::storage
