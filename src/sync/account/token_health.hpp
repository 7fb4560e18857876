#pragma once

// Whether the stored access token may still be used. The program cannot
// refresh a token: once it expires or the backend stops accepting it, the
// user signs in again. The token's own expiry decides locally; when it says
// expired, the backend is asked; only the backend's own refusal (or a token
// that is not a token at all) drops it. A refused token is dropped here: the
// account stays known (its user id and local rows stay), but it has no
// token until the next sign-in.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/sealed.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zv::sync {

// What the token's expiry claim says against the local clock.
enum class TokenState : std::uint8_t {
    valid,          // the expiry lies a day or more ahead
    expiring_soon,  // ahead, but less than a day
    expired,        // the clock has reached it
    invalid,        // not a readable token, or no usable expiry
};

// "valid", "expiring_soon", "expired", "invalid".
std::string_view token_state_text(TokenState state);

// How far ahead the expiry must lie for the token to count as valid.
inline constexpr std::chrono::seconds kTokenExpiringWindow{86'400};

// Judges the three-piece token by the integer "exp" (seconds since 1970) of
// its payload alone; the signature is not checked here, only the backend can.
// Logs why an unreadable token is invalid, never the token.
TokenState local_token_state(std::string_view token, core::WallTime now);

// The backend's verdict on the token: true accepted, false refused by the
// function itself. Every other outcome (no reply, a gateway's 401, another
// status, an unreadable answer) is an error text: no verdict.
core::async::Task<std::expected<bool, std::string>> validate_token(SyncService& service, std::string token);

struct TokenHealthOptions {
    // The key the stored credentials are sealed under.
    storage::MachineIdSource machine_id = storage::system_machine_id();
};

// The token every cloud request is made with. The token read's failures pass
// unchanged. An expired or unreadable token is TokenExpired, without a
// backend call and without dropping anything while the window after a
// sign-in runs. Past it, an unreadable token is dropped; an expired one is
// put to the backend: accepted is used, refused is dropped, no verdict is
// Api "token expiry could not be confirmed" and keeps it.
// The pins come by value: the task may outlive the caller's temporaries.
core::async::Task<std::expected<std::string, SyncError>> require_valid_token(SyncService& service, AccountPins pins,
                                                                             TokenHealthOptions options = {});

// Drops the token after the backend refused it: advances the account epoch
// (not the sign-in generation) and wakes every waiter, clears the token in
// memory and the stored credentials, empties the database's account scope,
// records that no account is active and lowers the signed-in flag. Keeps
// everything when the account changed since the work started (the pins, or a
// sign-in or sign-out meanwhile) or the stored token is another one than the
// token in memory. Database failures are logged and skipped. Never fails.
core::async::Task<void> invalidate_on_unauthorized(SyncService& service, AccountPins pins,
                                                   TokenHealthOptions options = {});

}  // namespace zv::sync
