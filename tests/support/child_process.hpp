#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace zv::test {

// A forked child that runs `body` and reports its int result as exit status.
// The child may block in wait_for_release() until the parent calls release().
class Child {
public:
    explicit Child(std::function<int(Child&)> body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // In the child: tell the parent it is ready / wait until released.
    void signal_ready();
    void wait_for_release();

    // In the parent.
    bool await_ready();  // false if the child ended first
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
