#pragma once

// What a successful sign-in changes besides the credentials row: the service
// takes the new token and user id (every task of the previous sign-in becomes
// stale at that moment and a running cycle is asked to stop), the server waits
// of the previous account are forgotten, and the database is brought in line
// with the account that signed in (its scope, other accounts' race caches
// gone, its deferred setup snapshots re-armed, the ownership ledger and the
// adoption of sessions recorded while signed out).

#include "core/async.hpp"
#include "storage/sealed.hpp"
#include "sync/service.hpp"

#include <functional>
#include <optional>
#include <string>

namespace zv::sync {

struct SignInOptions {
    // The key the sealed ledger records are read and written under.
    storage::MachineIdSource machine_id = storage::system_machine_id();
    // Names the user in later crash reports by id alone; nothing when empty.
    std::function<void(const std::string& user_id)> set_crash_report_user;
};

// Installs the token and user id and raises the signed-in flag. Without a user
// id nothing in the database changes. Never fails: each database step logs
// its own failure and the next one still runs. Wakes every account-switch
// waiter at the end.
core::async::Task<void> apply_sign_in(SyncService& service, std::string access_token,
                                      std::optional<std::string> user_id, SignInOptions options = {});

}  // namespace zv::sync
