/*
 * Runs the deletion of retained analysis against a real folder on disk, for chosen sessions
 * (purge) and for the whole cache (cleanup). The tests put entries and other files into the cache
 * folder, call the operation with a shared state and a budget, then compare the folder listing or
 * the error sentence. The state sits behind a lock and may hold an open store. Both operations
 * take that lock themselves, so a test lets go of its own guard first unless it is checking an
 * ended budget.
 */
#include "history/retained_analysis.hpp"

#include "support/analysis_cache_entries.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::history::persistent_cache {
namespace {

namespace fs = std::filesystem;

class RetainedAnalysis : public ::testing::Test {
protected:
    fs::path cache_folder() const { return data_.path() / std::string(kCacheFolderName); }

    std::vector<std::string> names_on_disk() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(cache_folder())) names.push_back(item.path().filename());
        // directory_iterator promises no order, so names are sorted here, and expected lists of
        // several names are sorted the same way.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string put_entry(const core::Uuid& owner, const core::Uuid& session) {
        return test::leave_cache_entry(data_.path(), owner, session);
    }

    // Declared before state_, whose initialiser calls data_.path(): members are built in
    // declaration order.
    test::TempDir data_;
    test::CacheBudget budget_;
    std::shared_ptr<AnalysisCacheState> state_ = make_analysis_cache_state(data_.path());
    const core::Uuid account_ = test::cache_test_uuid(0x01);
    const core::Uuid other_account_ = test::cache_test_uuid(0x02);
    const core::Uuid session_a_ = test::cache_test_uuid(0x0a);
    const core::Uuid session_b_ = test::cache_test_uuid(0x0b);
};

TEST_F(RetainedAnalysis, PurgeDeletesTheSessionsEntriesAndDefectiveOnesOnly) {
    const std::string mine_1 = put_entry(account_, session_a_);
    const std::string mine_2 = put_entry(account_, session_a_);
    const std::string other_session = put_entry(account_, session_b_);
    const std::string other_account = put_entry(other_account_, session_b_);
    const std::string corrupt = std::string(64, 'c') + ".lap";
    // The length is needed because the text holds NUL bytes: 8 characters, 4 raw bytes and 2
    // braces make 14, and without it the string would end after 8. The temporary stream closes at
    // the semicolon, so the purge finds the whole file.
    std::ofstream(cache_folder() / corrupt) << std::string("ZNCACH01\0\0\0\x02{}", 14);
    const std::string temp = new_temp_file_name();
    std::ofstream(cache_folder() / temp) << "being written";

    const std::vector<core::Uuid> sessions{session_a_};
    ASSERT_TRUE(purge_retained_analysis(*state_, sessions, budget_.budget));
    // The temp file survives a purge, whereas cleanup deletes one.
    std::vector<std::string> expected{"cache.lock", other_session, other_account, temp};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_on_disk(), expected);
    // The store opened for the purge was closed again.
    EXPECT_FALSE(state_->lock()->store);
    EXPECT_TRUE(open_analysis_cache_store(data_.path()));
}

TEST_F(RetainedAnalysis, PurgeThroughTheOpenStoreKeepsItOpen) {
    const std::string entry = put_entry(account_, session_a_);
    {
        // The guard has to end with this block, because the purge below locks the same state.
        auto holder = state_->lock();
        auto store = open_analysis_cache_store(data_.path());
        ASSERT_TRUE(store);
        holder->store = std::move(*store);
    }
    const std::vector<core::Uuid> sessions{session_a_};
    ASSERT_TRUE(purge_retained_analysis(*state_, sessions, budget_.budget));
    EXPECT_FALSE(fs::exists(cache_folder() / entry));
    EXPECT_TRUE(state_->lock()->store);
    // The store kept in the state still holds the cache, so a second open is refused.
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
}

TEST_F(RetainedAnalysis, PurgeFailuresHaveTheirSentences) {
    const std::vector<core::Uuid> sessions{session_a_};
    test::CacheBudget cancelled;
    cancelled.budget.cancel.cancel();
    {
        // An ended budget answers before the mutex is even asked for.
        auto held = state_->lock();
        EXPECT_EQ(purge_retained_analysis(*state_, sessions, cancelled.budget).error(), kPurgeCancelled);
        EXPECT_EQ(cleanup_retained_analysis(*state_, cancelled.budget).error(), kCleanupCancelled);
    }
    // Also brings the folder into being: an ofstream creates a file but no missing directory, and
    // would fail silently.
    put_entry(account_, session_a_);
    std::ofstream(cache_folder() / "notes.txt") << "x";
    EXPECT_EQ(purge_retained_analysis(*state_, sessions, budget_.budget).error(), kPurgeFailed);

    // Another process holding the cache.
    fs::remove(cache_folder() / "notes.txt");
    {
        // This store is not in state_, so the operations find none to reuse and fail to open their
        // own.
        auto elsewhere = open_analysis_cache_store(data_.path());
        ASSERT_TRUE(elsewhere);
        EXPECT_EQ(purge_retained_analysis(*state_, sessions, budget_.budget).error(), kPurgeFailed);
        EXPECT_EQ(cleanup_retained_analysis(*state_, budget_.budget).error(), kCleanupFailed);
    }

    try {
        // Unwinding through the guard leaves the state unusable for later calls, so this step has
        // to come last.
        auto guard = state_->lock();
        throw std::runtime_error("a holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(purge_retained_analysis(*state_, sessions, budget_.budget).error(), kPurgeUnavailable);
    EXPECT_EQ(cleanup_retained_analysis(*state_, budget_.budget).error(), kCleanupUnavailable);
}

TEST_F(RetainedAnalysis, CleanupDeletesEverythingOrNothing) {
    const std::string a = put_entry(account_, session_a_);
    const std::string b = put_entry(other_account_, session_b_);
    std::ofstream(cache_folder() / "notes.txt") << "x";
    EXPECT_EQ(cleanup_retained_analysis(*state_, budget_.budget).error(), kCleanupFailed);
    std::vector<std::string> everything{"cache.lock", a, b, "notes.txt"};
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(names_on_disk(), everything);

    fs::remove(cache_folder() / "notes.txt");
    // Unlike notes.txt, a leftover temp file does not stop cleanup and goes with the entries.
    std::ofstream(cache_folder() / new_temp_file_name()) << "x";
    ASSERT_TRUE(cleanup_retained_analysis(*state_, budget_.budget));
    EXPECT_EQ(names_on_disk(), std::vector<std::string>{"cache.lock"});
}

TEST_F(RetainedAnalysis, WithoutADataFolderNothingIsTouched) {
    auto state = make_analysis_cache_state(std::nullopt);
    EXPECT_TRUE(cleanup_retained_analysis(*state, budget_.budget));
    const std::vector<core::Uuid> sessions{session_a_};
    EXPECT_TRUE(purge_retained_analysis(*state, sessions, budget_.budget));
    // Holds for the fixture's state_ too: making a state does not create the folder.
    EXPECT_FALSE(fs::exists(cache_folder()));
}

}  // namespace
}  // namespace zv::history::persistent_cache
