#pragma once

// Which account a session belongs to, as the ownership logic of sign-in, sync
// and the delete commands needs it: a fingerprint that names an account
// without storing its ids in clear, the sealed record of the last signed-in
// account, the session row numbers before and after a sign-in, the sessions
// no account owns, and the owner of one or many sessions. Adopting sessions
// (setting their owner) belongs to the sign-in bookkeeping, not here.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::string_view kActiveAccountKey = "active_account:v1";

// 16 lower-case hex digits: the first 8 bytes of SHA-256 of owner, 0x1F, environment.
std::string account_fingerprint(const AccountScope& account);

// The highest rowid of `sessions`; 0 for an empty table.
Result<std::int64_t> max_session_rowid(Connection& connection);

// Sealed under "active_account:v1" as {"entry":…,"max_rowid":…}, replacing
// the earlier record. Failures are the sealed store's texts.
std::expected<void, std::string> save_active_account(Connection& connection, std::string_view fingerprint,
                                                     std::int64_t max_rowid,
                                                     const MachineIdSource& machine_id = system_machine_id());

// Sessions without an owner, leaving out those removed in the cloud.
Result<std::uint32_t> unowned_session_count(Connection& connection);

// The owner of one session as seen from an account.
enum class SessionOwnership {
    mine,           // owner and environment both equal the account's
    other_account,  // both set, at least one differs
    not_adopted,    // no owner, or an owner without environment
    not_found,      // no such session
};

// Exact byte comparison of owner and environment; a missing session is not an error.
Result<SessionOwnership> session_owner(Connection& connection, std::string_view session_id,
                                       const AccountScope& scope);

// Whether the session has no owner; none when there is no such session.
Result<std::optional<bool>> session_is_unowned(Connection& connection, std::string_view session_id);

// The ids of `ids` that the account owns, in their order, repeats kept.
Result<std::vector<std::string>> owned_session_ids(Connection& connection, std::span<const std::string> ids,
                                                   const AccountScope& scope);

}  // namespace zv::storage
