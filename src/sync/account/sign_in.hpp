#pragma once

// What a successful sign-in changes besides the credentials row: the service
// takes the new token and user id (every task of the previous sign-in becomes
// stale at that moment and a running cycle is asked to stop), the server waits
// of the previous account are forgotten, and the database is brought in line
// with the account that signed in (its scope, other accounts' race caches
// gone, its deferred setup snapshots re-armed, the ownership ledger and the
// adoption of sessions recorded while signed out). Also the two account
// switches built on it: a completed sign-in and a sign-out.

#include "core/async.hpp"
#include "storage/sealed.hpp"
#include "sync/service.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zv::sync {

struct SignInOptions {
    // The key the sealed ledger records are read and written under.
    storage::MachineIdSource machine_id = storage::system_machine_id();
};

// How long after a sign-in a doubtful token is neither checked with the
// backend nor dropped.
inline constexpr std::chrono::seconds kPostSignInCooldown{60};

// Installs the token and user id and raises the signed-in flag. Without a user
// id nothing in the database changes. Never fails: each database step logs
// its own failure and the next one still runs. Wakes every account-switch
// waiter at the end.
core::async::Task<void> apply_sign_in(SyncService& service, std::string access_token,
                                      std::optional<std::string> user_id, SignInOptions options = {});

// A sign-in is complete: starts the post-sign-in cooldown, switches the
// account (apply_account_change) and raises the signed-in flag. Never fails.
core::async::Task<void> complete_sign_in(SharedSyncService service, std::string access_token,
                                         std::optional<std::string> user_id,
                                         SignInOptions options = {});

// The one switch of the account. Signing in: apply_sign_in with the token
// (nothing without one). Signing out: under the token lock both counters
// move, a running cycle is asked to stop, the token and user id go and the
// server waits end; then the database forgets the active account: at once
// when its lock is free, else later by record_sign_out_later. Wakes every
// account-switch waiter. Never fails: database failures are logged.
core::async::Task<void> apply_account_change(SharedSyncService service, std::optional<std::string> access_token,
                                             std::optional<std::string> user_id, bool signing_in,
                                             SignInOptions options = {});

// The database side of a sign-out whose database was busy: waits for the
// lock and writes each step only while the sign-in generation is still
// `generation` (a sign-in since then has written its own account).
core::async::Task<void> record_sign_out_later(SharedSyncService service, std::uint64_t generation,
                                              storage::MachineIdSource machine_id);

}  // namespace zv::sync
