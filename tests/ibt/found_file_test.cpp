// Files as the watcher finds them: the folder listing (which entries, in
// which order), what inspection reads from a file (times, name, lap
// estimate and when it is skipped) and registration with the 500 MiB rule.

#include "ibt/found_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "storage/open.hpp"
#include "support/ibt_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file of the given size whose disk sub-header declares `laps`; the rest is
// a hole, so large sizes cost nothing.
fs::path write_sized(const fs::path& path, std::uint64_t size, std::int32_t laps = 0) {
    test::IbtWriter writer;
    writer.set_disk_header({.lap_count = laps});
    EXPECT_TRUE(writer.write_file(path, 0, {}));
    // Sets the exact length after writing. The headers at the front stay as they are, provided the
    // size is not smaller than they need.
    fs::resize_file(path, size);
    return path;
}

void set_modified(const fs::path& path, sys_seconds when) {
    // last_write_time takes file-clock time, whose epoch can differ from the system clock's, hence
    // the conversion.
    fs::last_write_time(path, file_clock::from_sys(when));
}

constexpr sys_seconds at(year_month_day day, hours h) { return sys_days{day} + h; }

TEST(ListIbtFiles, TakesIbtEntriesOfTheFolderItselfNewestFirst) {
    test::TempDir dir;
    const sys_seconds base = at(2024y / 5 / 1, 12h);
    // The names that must be left out carry the latest time, so a wrongly accepted one would stand
    // first in the list.
    const std::vector<std::pair<std::string, sys_seconds>> files = {
        {"old.ibt", base}, {"NEW.IBT", base + 2h}, {"mid.Ibt", base + 1h},
        {"note.txt", base + 3h}, {"long.ibtx", base + 3h}, {"noext", base + 3h},
    };
    for (const auto& [name, when] : files) {
        std::ofstream(dir / name) << "x";
        // The temporary stream above is closed at the end of its statement, so its write can't
        // change the time set here.
        set_modified(dir / name, when);
    }
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "inner.ibt") << "x";
    // A folder with a matching name must be left out as well: the extension alone is not enough.
    fs::create_directories(dir / "folder.ibt");

    const auto listed = list_ibt_files(dir.path());
    ASSERT_TRUE(listed);
    // By time this is 14:00, 13:00 and 12:00; the extension matches in upper, lower and mixed
    // case.
    EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "NEW.IBT", dir / "mid.Ibt", dir / "old.ibt"}));

    const auto missing = list_ibt_files(dir / "absent");
    ASSERT_FALSE(missing);
    // Both sides are error codes, so the category has to match as well as the value.
    EXPECT_EQ(missing.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(InspectIbtFile, ReadsSizeTimesNameAndTheHeaderLapEstimate) {
    test::TempDir dir;
    core::FakeClock clock;  // 2025-01-01T00:00:00Z
    const fs::path path = write_sized(dir / "car_track 2024-05-01.ibt", 4096, 12);
    set_modified(path, at(2024y / 5 / 1, 12h));

    const auto found = inspect_ibt_file_unindexed(path, clock);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->path, path);
    EXPECT_EQ(found->path_text, path.string());
    EXPECT_EQ(found->file_name, "car_track 2024-05-01.ibt");
    EXPECT_EQ(found->size_bytes, 4096U);
    EXPECT_EQ(found->modified_at, "2024-05-01T12:00:00+00:00");
    // 100 ns units since 1601: 2024-05-01T12:00:00Z.
    EXPECT_EQ(found->raw_modified, 1'714'564'800LL * 10'000'000 + 116'444'736'000'000'000LL);
    EXPECT_EQ(found->estimated_laps, 12U);

    // A time before 1970 cannot be right; the inspection's own time stands in.
    set_modified(path, at(1969y / 12 / 31, 0h));
    EXPECT_EQ(inspect_ibt_file_unindexed(path, clock)->modified_at, "2025-01-01T00:00:00+00:00");

    EXPECT_FALSE(inspect_ibt_file_unindexed(dir / "absent.ibt", clock));
}

TEST(InspectIbtFile, LapEstimateOnlyForChangedFilesWithinLimits) {
    test::TempDir dir;
    core::FakeClock clock;
    struct Case {
        const char* what;
        std::uint64_t size;
        std::int32_t laps;
        bool indexed_unchanged;
        std::optional<std::uint32_t> estimate;
    };
    // The estimate is kept up to and including 100,000. A count of -1 taken as unsigned 32-bit is
    // 4,294,967,295, which is over that limit and dropped like 100,001.
    const Case cases[] = {
        {"largest estimate kept", 4096, 100'000, false, 100'000U},
        {"larger estimate dropped", 4096, 100'001, false, std::nullopt},
        {"negative count reads as huge", 4096, -1, false, std::nullopt},
        {"unchanged file not read again", 4096, 7, true, std::nullopt},
        {"file at the size limit read", kMaxIbtFileBytes, 7, false, 7U},
        {"file over the size limit not read", kMaxIbtFileBytes + 1, 7, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = write_sized(dir / "f.ibt", c.size, c.laps);
        KnownFileIndex index;
        if (c.indexed_unchanged) {
            const auto first = inspect_ibt_file_unindexed(path, clock);
            ASSERT_TRUE(first);
            // Size and modified time are those of the file as it stands, so the next inspection
            // finds it unchanged and leaves the header unread.
            index[first->path_text] = {static_cast<std::int64_t>(first->size_bytes), first->modified_at};
        }
        const auto found = inspect_ibt_file(path, index, clock);
        // Having no estimate is not an error: inspection still succeeds and only that field stays
        // empty.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->estimated_laps, c.estimate);
        // The name is used again in the next round, which then starts without the old file.
        fs::remove(path);
    }
}

class RegisterFoundFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db) << db.error().text();
        database_.emplace(std::move(*db));
    }

    std::string status_and_message(const std::string& id) {
        auto lock = database_->lock();
        // A null message reads as empty, so "discovered|" means no error. The row must exist, as
        // the result is dereferenced unchecked.
        return *lock->query_value<std::string>(
            "SELECT status || '|' || coalesce(error_message, '') FROM ibt_files WHERE id = ?1", id);
    }

    test::TempDir dir_;
    core::FakeClock clock_;
    std::optional<storage::LocalDatabase> database_;
};

TEST_F(RegisterFoundFileTest, FilesOverFiveHundredMebibytesAreMarkedTooLarge) {
    struct Case {
        std::uint64_t size;
        int warned_mb;  // 0: no warning
        const char* row;
    };
    // Sizes are cut to whole units of 1,048,576 bytes, so one byte over the limit still reads 500
    // MB. The limit itself is allowed.
    const Case cases[] = {
        {kMaxIbtFileBytes, 0, "discovered|"},
        {kMaxIbtFileBytes + 1, 500, "skipped_too_large|File too large: 500 MB (max 500 MB)"},
        {600ULL * 1'048'576, 600, "skipped_too_large|File too large: 600 MB (max 500 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh capture for each case, so a warning from an earlier size can't satisfy a later
        // check.
        test::LogCapture log;
        const fs::path path = write_sized(dir_ / ("f" + std::to_string(c.size) + ".ibt"), c.size);
        const auto found = inspect_ibt_file_unindexed(path, clock_);
        ASSERT_TRUE(found);
        std::string id;
        {
            // Held for this block only; status_and_message takes the lock itself afterwards.
            auto lock = database_->lock();
            const auto first = register_found_file(*lock, *found, clock_);
            ASSERT_TRUE(first) << first.error().text();
            // The row as it was before the size rule.
            EXPECT_TRUE(first->inserted);
            EXPECT_EQ(first->status, "discovered");
            // Registering the same file again must find the first row: same id, nothing inserted.
            // The row checked below has been through both calls.
            const auto again = register_found_file(*lock, *found, clock_);
            ASSERT_TRUE(again);
            EXPECT_FALSE(again->inserted);
            EXPECT_EQ(again->id, first->id);
            id = first->id;
        }
        EXPECT_EQ(status_and_message(id), c.row);
        const std::string warning = "Skipping IBT file > 500MB: " + path.string() + " (" +
                                    std::to_string(c.warned_mb) + " MB)";
        EXPECT_EQ(log.contains(warning), c.warned_mb != 0) << log.text();
    }
}

TEST_F(RegisterFoundFileTest, KnownIndexHoldsRegisteredRowsSoUnchangedFilesAreNotReadAgain) {
    const fs::path path = write_sized(dir_ / "a.ibt", 4096, 9);
    const auto found = inspect_ibt_file_unindexed(path, clock_);
    ASSERT_TRUE(found);
    {
        auto lock = database_->lock();
        ASSERT_TRUE(register_found_file(*lock, *found, clock_));
    }
    core::async::Runtime runtime(core::async::Runtime::Options{1, 1});
    // The loader is a coroutine, so it needs a runtime; get() blocks until the index is there. The
    // lock above has been given up by then.
    const KnownFileIndex index =
        asio::co_spawn(runtime.executor(), load_known_file_index(*database_), asio::use_future).get();
    ASSERT_EQ(index.size(), 1U);
    EXPECT_EQ(index.at(path.string()), (storage::FileIndexEntry{4096, found->modified_at}));
    // The header declares 9 laps, but size and time match the index entry, so they are not read
    // and the estimate stays empty.
    EXPECT_EQ(inspect_ibt_file(path, index, clock_)->estimated_laps, std::nullopt);
}

}  // namespace
}  // namespace zv::ibt
