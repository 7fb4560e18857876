#pragma once

// get_account_identity: the display name of the signed-in account, read from
// the backend's profiles table. A sign-out or account switch while it runs
// never yields one account's name under another's scope: the front end
// states the auth-scope revision it confirmed, and the sign-in revision and
// account epoch are checked before the request, after it, and once more
// before the answer.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "sync/service.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

struct AccountIdentity {
    std::optional<std::string> username;

    friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// {"username":<text or null>}
std::string account_identity_json(const AccountIdentity& identity);

// The username of the first row of a profiles reply (a JSON array of rows),
// trimmed of Unicode white space; none for an empty array, an absent or null
// name, or one that is blank. Every row must have the row's shape; the error
// is the decoder's text.
std::expected<std::optional<std::string>, std::string> first_profile_username(std::string_view body);

inline constexpr std::string_view kAccountChangedWhileReading = "Account changed while reading the account identity.";

// The reply: the AccountIdentity JSON; or a plain refusal when the account
// changed; or the JSON of the command error of a SyncError. The caller keeps
// the service alive until the task has finished.
core::async::Task<CommandReply> get_account_identity(sync::SyncService& service,
                                                     std::string expected_auth_scope_revision);

}  // namespace zv::commands
