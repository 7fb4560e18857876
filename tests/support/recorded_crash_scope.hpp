#pragma once

// Test support: installs the account's crash-report senders for the life of
// the object and records what reached them, in order, as "user <id>",
// "no user" and "warning <message>".

#include "sync/account/crash_scope.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

class RecordedCrashScope {
public:
    RecordedCrashScope() {
        sync::set_account_crash_scope(sync::AccountCrashScope{
            .set_user = [this](const std::string& user_id) { record("user " + user_id); },
            .clear_user = [this] { record("no user"); },
            .warning = [this](std::string message) { record("warning " + message); },
        });
    }
    ~RecordedCrashScope() { sync::set_account_crash_scope({}); }
    RecordedCrashScope(const RecordedCrashScope&) = delete;
    RecordedCrashScope& operator=(const RecordedCrashScope&) = delete;

    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace zv::test
