/*
 * Runs a command's task on a real runtime and blocks the test until the reply is there. SetUp
 * leads the commands to the test's own folder through XDG_DOCUMENTS_DIR; TearDown undoes this.
 */
#pragma once

// What the .ibt command tests share: a runtime that runs one command to its
// end, a fresh database, and a Documents folder of the test's own.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "support/scratch_dir.hpp"
#include "ibt/stored_rows.hpp"
#include "storage/local_database.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::commands::testing {

namespace fs = std::filesystem;

class IbtCommandTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        // Comes first because the paths below are built from dir_.
        ScratchDirTest::SetUp();
        db_.emplace(ibt::testing::fresh_database(dir_ / "db"));
        documents_ = dir_ / "Documents";
        fs::create_directories(documents_);
        ::setenv("XDG_DOCUMENTS_DIR", documents_.c_str(), 1);
    }
    void TearDown() override {
        // The database is closed before the base class ends the scratch folder that holds its
        // file.
        db_.reset();
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ScratchDirTest::TearDown();
    }

    template <class T>
    T run(core::async::Task<T> task) {
        // The runtime's workers run the task while this thread waits; an exception in the task is
        // thrown again here by get().
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
    }

    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        ibt::testing::exec(*db_, sql, args...);
    }
    template <class T, class... Args>
    T value(std::string_view sql, const Args&... args) {
        return ibt::testing::value<T>(*db_, sql, args...);
    }

    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::optional<storage::LocalDatabase> db_;
    fs::path documents_;
};

}  // namespace zv::commands::testing
