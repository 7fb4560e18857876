#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

// A forked child that runs `body` and reports its int result as exit status.
// The child may block in wait_for_release() until the parent calls release().
class Child {
public:
    explicit Child(std::function<int(Child&)> body);
    // A fresh start of this test program that runs only `test` ("Suite.DISABLED_name",
    // so that ordinary runs skip it), with `environment` ("NAME=value") added.
    // Unlike a bare fork it inherits no lock another thread held at the fork:
    // a forked child of a threaded, sanitized test can hang for good in the
    // allocator. The test talks back through ParentLink.
    Child(std::string_view test, const std::vector<std::string>& environment);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // In the child: tell the parent it is ready / wait until released.
    void signal_ready();
    void wait_for_release();

    // In the parent.
    // False if the child ended first or did not get ready in time (it is
    // then killed, so that a stuck child fails the test instead of hanging it).
    bool await_ready(std::chrono::seconds limit = std::chrono::seconds{120});
    void release();
    int wait();  // exit status, or 128 + signal

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    bool waited_ = false;
    int status_ = -1;
};

// In a test started by Child(test, environment): its side of the two pipes.
class ParentLink {
public:
    static ParentLink from_environment();
    void signal_ready() const;
    void wait_for_release() const;

private:
    int ready_ = -1;
    int release_ = -1;
};

// Another process that keeps `path` open with `flags` (open(2) flags) under the
// process name "zv-holder" until let go: a stand-in for a game still writing
// its recording.
class FileHolder {
public:
    FileHolder(const std::filesystem::path& path, int flags);
    bool opened() const { return opened_; }
    pid_t pid() const { return child_.pid(); }
    void let_go();

private:
    Child child_;
    bool opened_ = false;
};

}  // namespace zv::test
