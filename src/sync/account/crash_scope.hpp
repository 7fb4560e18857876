#pragma once

// The account's share of the crash-report scope: later reports name the
// signed-in user by id alone, and carry no user once the account signed out
// or its token was dropped. The crash reporter belongs to the application;
// until the start-up installs its senders, each call does nothing.

#include <functional>
#include <string>

namespace zv::sync {

struct AccountCrashScope {
    std::function<void(const std::string& user_id)> set_user;
    std::function<void()> clear_user;
    // A message of its own at warning level.
    std::function<void(std::string message)> warning;
};

// Replaces the process's senders (empty ones stop them).
void set_account_crash_scope(AccountCrashScope scope);

void crash_scope_set_user(const std::string& user_id);
void crash_scope_clear_user();
void crash_scope_warning(std::string message);

}  // namespace zv::sync
