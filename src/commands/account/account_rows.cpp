/*
 * Builds the table of account commands, binding each command name to a handler, its help text and
 * its need for app state. The handlers pass their invocation to file_command with a small function
 * that gathers the account services from AppState and starts the matching command coroutine. Five
 * commands take only those services and share one handler template; the sixth also takes a device
 * code and has a handler of its own.
 */
#include "commands/command_rows.hpp"

#include "commands/account/auth.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kSignInCommandOwner = CommandOwner::account;

// What every account command works with: the backend of the build and the web app's device page.
commands::AccountCommandServices account_services(const AppState& s) {
    // The machine id source is not set here, so it keeps the struct's default, the system machine
    // id. A new field in the struct also keeps its default for these commands until it is copied
    // here.
    commands::AccountCommandServices services;
    services.service = s.sync_service;
    services.device_auth = s.device_auth;
    services.device_page_url = s.device_page_url;
    services.blocking = s.blocking;
    return services;
}

// Body is a template argument, not a runtime one, so the lambda captures nothing and each command
// gets a plain handler function. It fits only commands that take the services and nothing else.
template <core::async::Task<commands::CommandReply> (*Body)(commands::AccountCommandServices)>
void account_command(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return Body(account_services(s)); });
}

void poll_device_auth(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string device_code) {
            // The commands:: qualifier picks the coroutine; the unqualified name would find this
            // handler.
            return commands::poll_device_auth(account_services(s), std::move(device_code));
        },
        arg("deviceCode"));
}

}  // namespace

// A command without arguments needs only a row here, with account_command instantiated on its
// coroutine. One with arguments also needs its own handler, whose argument names must agree with
// the row's args text.
std::vector<CommandRow> account_command_rows() {
    return {
        {"start_device_auth", kSignInCommandOwner, ExecutionClass::task, account_command<commands::start_device_auth>,
         {.summary = "Asks the backend for a device code and opens its approval page in the browser when the page "
                     "is on the web app.",
          .answer = "{deviceCode, userCode, verificationUriComplete, expiresAt, interval, autoOpened}; rejects with "
                    "a command error's JSON text"}, kNeedsAppState},
        {"poll_device_auth", kSignInCommandOwner, ExecutionClass::task, poll_device_auth,
         {.summary = "Asks once whether the device code was approved; on approval stores the sealed token and "
                     "signs in.",
          .args = "deviceCode: string",
          .answer = "false while pending, true once signed in; rejects with a command error's JSON text"},
         kNeedsAppState},
        {"logout", kSignInCommandOwner, ExecutionClass::task, account_command<commands::logout>,
         {.summary = "Deletes the stored credentials and signs out.",
          .answer = "null; rejects with a command error's JSON text"}, kNeedsAppState},
        {"check_auth", kSignInCommandOwner, ExecutionClass::task, account_command<commands::check_auth>,
         {.summary = "Judges the stored credentials at start and restores the session from good ones.",
          .answer = "\"authenticated\" | \"authenticated_offline\" | \"revoked\" | \"expired\" | \"invalid\" | "
                    "\"legacy_token\" | \"no_credentials\" | \"db_error\""}, kNeedsAppState},
        {"confirm_session", kSignInCommandOwner, ExecutionClass::task, account_command<commands::confirm_session>,
         {.summary = "Asks the backend whether the current session is still accepted; signs out when it is not.",
          .answer = "\"valid\" | \"revoked\" | \"signedOut\" | \"cooldown\" | \"unknown\""}, kNeedsAppState},
        {"get_token_state", kSignInCommandOwner, ExecutionClass::task, account_command<commands::get_token_state>,
         {.summary = "How the current token stands by the local clock; no request.",
          .answer = "{state: \"valid\" | \"expiring_soon\" | \"expired\" | \"invalid\", needsReauth: bool}"},
         kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
