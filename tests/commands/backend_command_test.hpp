#pragma once

// What the command tests that talk to the stand-in backend share: a migrated
// database in a folder of the test's own, the backend, a sync service
// configured for both and signed in, and statements on that database.

#include "ibt/stored_rows.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zv::commands::testing {

class BackendCommandTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId); }

    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        ibt::testing::exec(harness_.service->db, sql, args...);
    }
    template <class T, class... Args>
    T value(std::string_view sql, const Args&... args) {
        return ibt::testing::value<T>(harness_.service->db, sql, args...);
    }

    test::TempDir dir_;
    test::FakeBackend backend_;
    sync::testing::ServiceHarness harness_{backend_, sync::testing::migrated_database(dir_.path())};
};

}  // namespace zv::commands::testing
