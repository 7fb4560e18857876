#pragma once

// The account a piece of backend work runs for. Work that outlives an await
// carries the account values it started under (its pins) into every token
// read and every check it makes after a network exchange, so that work begun
// for one signed-in account never finishes for another.

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::sync {

// Absent values pin nothing; work outside a pinned scope carries no pins.
struct AccountPins {
    // The connection the values were read from: a pin of another connection never holds.
    const BackendConnection* backend = nullptr;
    // `sign_in_generation` when the work started (moves on sign-in and sign-out);
    // the sync loop pins it around each cycle.
    std::optional<std::uint64_t> sign_in_generation;
    // `account_epoch` confirmed when the work started (moves on sign-in,
    // sign-out and the drop of a refused token); cloud deletions pin it.
    std::optional<std::uint64_t> account_epoch;
};

// A copy of the signed-in user id, read under its lock; none when signed out.
core::async::Task<std::optional<std::string>> current_user_id(const SyncService& service);

// The pins of one sync cycle: the connection's sign-in generation as it is now.
AccountPins pin_sign_in_generation(const BackendConnection& backend);

// The stored access token, checked against the pins in this order: a moved
// account epoch is Cancelled (even when a token is stored again), a moved
// sign-in generation or no token is NotAuthenticated.
core::async::Task<std::expected<std::string, SyncError>> read_access_token(BackendConnection& backend,
                                                                           const AccountPins& pins);

// Succeeds without a sign-in generation pin; with one, only while it belongs to
// this connection and is still current. Otherwise Cancelled.
std::expected<void, SyncError> ensure_account_epoch_current(const BackendConnection& backend, const AccountPins& pins);

// The signed-in account's scope for `workspace`, read under the token lock
// and then the user id lock: the owner id only while both a token and a user
// id that parses as a UUID are stored; the environment "production:" and the
// lower-case hex SHA-256 of the backend origin; the live account epoch.
// Never fails; callers bound it with their own deadline.
core::async::Task<core::OwnerScope> current_owner_scope(const SyncService& service, core::Uuid workspace);

// `current_owner_scope` raced against `deadline`: none when the deadline
// comes first (the read is then left to finish on its own).
core::async::Task<std::optional<core::OwnerScope>> current_owner_scope_within(
    std::shared_ptr<const SyncService> service, core::Uuid workspace, core::MonotonicTime deadline);

// Completes once the live account epoch differs from `epoch_seen` (at once
// when it already does): after a sign-in, a sign-out, the drop of a refused
// token or the reset of all data. Long reads race it and give up when it
// completes first. Woken by the account-change notification; a wake-up that
// slipped past is caught within `kScopeChangePoll`.
core::async::Task<void> wait_for_scope_change(const BackendConnection& backend, std::uint64_t epoch_seen);

inline constexpr std::chrono::milliseconds kScopeChangePoll{10};

// Reads the service's live account epoch; the callable keeps the service alive.
std::function<std::uint64_t()> read_account_epoch(std::shared_ptr<const SyncService> service);

}  // namespace zv::sync
