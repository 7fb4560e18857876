#pragma once

// A session bus of the test's own, for the tray: the indicator publishes its
// menu there, and a click on a row is a message to that menu. Ended with the
// test.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zv::test {

class SessionBus {
public:
    SessionBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (out == nullptr) return;
        char line[512];
        if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line).substr(0, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~SessionBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace zv::test
