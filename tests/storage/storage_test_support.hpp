#pragma once

#include "support/temp_dir.hpp"

// Shared pieces of the storage tests: a temporary folder, plain connections
// for building fixture files, captured log lines and child processes.

#include "storage/connection.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace zv::storage::testing {

using zv::test::TempDir;

// A connection for building or inspecting fixtures, without the open routine.
Connection plain_connection(const std::filesystem::path& path);

// A file's bytes, to prove that a refused open wrote nothing.
std::string file_bytes(const std::filesystem::path& path);

std::int64_t user_version(Connection& connection);
void set_user_version(Connection& connection, int version);

// Routes every log line of the process into a buffer while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

private:
    std::shared_ptr<std::ostringstream> out_;
};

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

}  // namespace zv::storage::testing
