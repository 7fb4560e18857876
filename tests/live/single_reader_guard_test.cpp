// The single-reader guard reads its source only while this process holds the
// live reader lock.

#include <gtest/gtest.h>

#include <memory>

#include "live/single_reader_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::live {
namespace {

// Counts calls in integers owned by the test, because the guard takes ownership of the source.
// Those integers must outlive the guard. Its reads answer no_new_tick, which cannot be mistaken
// for the guard's own owner_busy.
class CountingSource final : public LiveSource {
public:
    explicit CountingSource(int& reads, int& closes) : reads_(reads), closes_(closes) {}
    SimulatorKind kind() const override { return SimulatorKind::iracing; }
    LiveReadResult read_next(std::uint64_t) override {
        ++reads_;
        return {LiveReadCode::no_new_tick, std::nullopt, std::nullopt};
    }
    bool pending() const override { return false; }
    void close() override { ++closes_; }

private:
    int& reads_;
    int& closes_;
};

TEST(SingleReaderGuardTest, ReadsOnlyWhileHoldingTheLockAndLetsItGoOnClose) {
    test::TempDir runtime;
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    int reads = 0;
    int closes = 0;
    SingleReaderGuard guard(std::make_unique<CountingSource>(reads, closes), runtime.path());

    auto other = platform::LiveReaderLock::try_take(runtime.path());
    ASSERT_TRUE(other);
    EXPECT_EQ(guard.read_next(1).code, LiveReadCode::owner_busy);
    EXPECT_EQ(reads, 0);

    // Overwriting the held value destroys that lock object and so frees the lock; the guard can
    // then take it on its next read, without being rebuilt.
    other = std::unexpected(platform::ReaderLockError{});  // the other reader lets go
    EXPECT_EQ(guard.read_next(2).code, LiveReadCode::no_new_tick);
    EXPECT_EQ(guard.read_next(3).code, LiveReadCode::no_new_tick);
    EXPECT_EQ(reads, 2);
    // The guard keeps the lock between reads rather than taking it for each one, so another
    // attempt fails until close().
    EXPECT_FALSE(platform::LiveReaderLock::try_take(runtime.path()));

    guard.close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(platform::LiveReaderLock::try_take(runtime.path()));
}

}  // namespace
}  // namespace zv::live
