/*
 * Passes the account's user id, its removal and warnings on to process-wide senders that can be
 * replaced at run time.
 */
#include "sync/account/crash_scope.hpp"

#include "core/process_senders.hpp"

#include <utility>

namespace zv::sync {

namespace {

// Built on first use, so a call made during static initialisation still finds it.
core::ProcessSenders<AccountCrashScope>& account_crash_senders() {
    static core::ProcessSenders<AccountCrashScope> senders;
    return senders;
}

}  // namespace

void set_account_crash_scope(AccountCrashScope scope) { account_crash_senders().replace(std::move(scope)); }

void crash_scope_set_user(const std::string& user_id) {
    account_crash_senders().with([&](const AccountCrashScope& scope) {
        // A scope may be installed with some senders left empty, and calling an empty
        // std::function throws.
        if (scope.set_user) scope.set_user(user_id);
    });
}

void crash_scope_clear_user() {
    account_crash_senders().with([](const AccountCrashScope& scope) {
        if (scope.clear_user) scope.clear_user();
    });
}

void crash_scope_warning(std::string message) {
    account_crash_senders().with([&](const AccountCrashScope& scope) {
        if (scope.warning) scope.warning(std::move(message));
    });
}

}  // namespace zv::sync
