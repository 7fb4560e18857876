#pragma once

// The ownership bookkeeping of a sign-in: the account ledger (the fingerprint
// of every account that ever signed in here) and the adoption of sessions
// recorded while nobody was signed in, when the ledger shows they can only
// belong to the account signing in. Once a second account (or an unreadable
// ledger) is on record, a login adopts only the sessions recorded since the
// same account was last the active one.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::storage {

// Kept in the ledger in place of a list that could not be read, so that every
// later login counts as one of several accounts.
inline constexpr std::string_view kUnreadableLedgerMarker = "unreadable-ledger";

struct LoginOwnership {
    std::uint32_t adopted = 0;     // unowned sessions given to the account
    std::uint32_t unassigned = 0;  // sessions still without an owner afterwards

    friend bool operator==(const LoginOwnership&, const LoginOwnership&) = default;
};

// Records the login of `account` in the ledger, adopts the unowned sessions
// that can only be its own, stores it as the active account with the current
// highest session row id, and counts what stays unowned. The statements are
// not one transaction: a failure ends the step and keeps what already ran.
// Failures are display texts.
std::expected<LoginOwnership, std::string> record_login_ownership(
    Connection& connection, const AccountScope& account, const MachineIdSource& machine_id = system_machine_id());

}  // namespace zv::storage
