#pragma once

// The account commands of the front end: the device-code sign-in (codes,
// then a poll per approval check), the sign-out, and the three reads of the
// sign-in's state (the start-up check of stored credentials, the backend's
// word on the current session, the token's expiry by the local clock).

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "storage/sealed.hpp"
#include "sync/account/device_auth.hpp"
#include "sync/service.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zv::commands {

struct AccountCommandServices {
    std::shared_ptr<sync::SyncService> service;
    // The build's backend origin and certificate authorities for the two
    // device-code functions.
    sync::DeviceAuthSettings device_auth;
    // The web app's device page: the one place a verification URL may lead,
    // and what the user is shown in place of a refused one.
    std::string device_page_url;
    core::async::Executor blocking;
    // The key the credentials and the account records are sealed under.
    storage::MachineIdSource machine_id = storage::system_machine_id();
};

// Whether the backend's verification URL may be shown and opened: https, no
// user part, no blanks around it, no backslash or control character, the
// device page's host and port.
bool is_allowed_verification_url(std::string_view url, std::string_view device_page_url);

// {deviceCode, userCode, verificationUriComplete, expiresAt, interval,
// autoOpened}; opens an allowed verification URL in the browser. Errors are
// the JSON text of a command error.
core::async::Task<CommandReply> start_device_auth(AccountCommandServices services);

// false while the approval is pending (also on "slow_down": pacing is the
// caller's), true once the token is stored and the sign-in completed.
core::async::Task<CommandReply> poll_device_auth(AccountCommandServices services, std::string device_code);

// Deletes the stored credentials, then signs out; null. A failed delete
// changes nothing else ("DATABASE_ERROR").
core::async::Task<CommandReply> logout(AccountCommandServices services);

// Judges the credentials stored by an earlier run and restores the session
// from good ones; one state word, never an error.
core::async::Task<CommandReply> check_auth(AccountCommandServices services);

// The backend's word on the current session; signs out locally only when it
// refused the token still in use. One state word, never an error.
core::async::Task<CommandReply> confirm_session(AccountCommandServices services);

// {state, needsReauth} from the local clock alone.
core::async::Task<CommandReply> get_token_state(AccountCommandServices services);

}  // namespace zv::commands
