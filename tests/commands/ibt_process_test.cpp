// Processing on request: the chosen file's checks (extension, path, folder,
// a busy watcher), its registration, a locked file, a file that is not
// queued, a successful run with the watcher's counters, and the batch
// command's refusal and the progress of an unknown operation.

#include "commands/files/ibt_process.hpp"

#include "ibt_test_support.hpp"
#include "support/child_process.hpp"
#include "support/ibt_writer.hpp"
#include "files/file_claims.hpp"
#include "files/file_timestamps.hpp"
#include "files/watcher_health.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::IbtCommandTest;

// Each test writes recordings under the telemetry folder, runs the command to its end through
// process(), then looks at the reply, the row in ibt_files and the watcher's counters. No watcher
// loop runs here: the slot only supplies the lock and the state that the command shares with it.
class IbtProcessTest : public IbtCommandTest {
protected:
    void SetUp() override {
        IbtCommandTest::SetUp();
        folder_ = documents_ / "iRacing" / "telemetry";
        fs::create_directories(folder_);
        auto state = std::make_shared<ibt::IbtWatcherState>(*db_);
        state->analysis = ibt::IbtAnalysisContext{nullptr, runtime_.blocking_executor(), &clock_,
                                                  files::WallClockZone::utc()};
        state->registry = &registry_;
        state->clock = &clock_;
        // Stands in for the pause between tries on a locked file: it counts the call and returns
        // at once, so no real time passes.
        state->locked_file_wait = [this](std::chrono::milliseconds) -> core::async::Task<void> {
            ++waits_;
            co_return;
        };
        watcher_.emplace(std::move(state));
    }
    // The state points at clock_ and registry_ and its wait captures this fixture, so the slot is
    // emptied before the base fixture is taken down.
    void TearDown() override {
        watcher_.reset();
        IbtCommandTest::TearDown();
    }

    CommandReply process(const fs::path& path) { return run(process_ibt_file(*db_, *watcher_, path.string())); }
    // Uses EXPECT because ASSERT cannot return from a function that yields a value. Missing parent
    // folders are created, so tests can name a subfolder freely.
    fs::path drive(const fs::path& path, std::size_t laps, double lap_seconds) {
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                              path, test::driven_laps({.laps = laps, .lap_seconds = lap_seconds})));
        return path;
    }
    // Rows are stored under the canonical path, so callers pass fs::canonical(file); another
    // spelling of the same path would find no row.
    std::string status_of(const fs::path& path) {
        return value<std::string>("SELECT status FROM ibt_files WHERE file_path = ?1", path.string());
    }

    // The registry is built from in_flight_ and clock_, and members are initialised in declaration
    // order, so both must stay above it.
    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry registry_{in_flight_, clock_};
    std::optional<IbtWatcherSlot> watcher_;
    fs::path folder_;
    int waits_ = 0;
};

TEST_F(IbtProcessTest, RefusesFilesOutsideTheTelemetryFolderBeforeAnyLock) {
    // The name contains ".ibt" but ends in another extension.
    std::ofstream(folder_ / "a.ibt.bak") << "x";
    // "telemetry2" begins with the allowed folder's name, so comparing the paths as plain text
    // prefixes would wrongly let it in.
    fs::create_directories(dir_ / "Documents" / "iRacing" / "telemetry2");
    std::ofstream(documents_ / "iRacing" / "telemetry2" / "b.ibt") << "x";
    const std::string denied = "Access denied: file must be in the iRacing telemetry directory";

    EXPECT_EQ(process(folder_ / "a.ibt.bak"), std::unexpected(std::string("Invalid file: must be an .ibt file")));
    const auto absent = process(folder_ / "absent.ibt");
    ASSERT_FALSE(absent);
    // Only the start is compared, as the rest of the message describes the particular path
    // failure.
    EXPECT_TRUE(absent.error().starts_with("Invalid file path: ")) << absent.error();
    EXPECT_EQ(process(documents_ / "iRacing" / "telemetry2" / "b.ibt"), std::unexpected(denied));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ibt_files"), 0);
}

TEST_F(IbtProcessTest, ABusyWatcherRefusesAtOnceAndChangesNothing) {
    const fs::path file = drive(folder_ / "sub" / "RACE.IBT", 4, 60.0);
    // Held until the test ends. The command has to give up at once, since waiting for this lock
    // would never finish.
    auto held = watcher_->lock.try_lock();
    const auto reply = process(file);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              R"({"code":"RESOURCE_BUSY","message":"IBT watcher is busy processing files. Please try again later."})");
    // The refusal comes before registration, so no row is left behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ibt_files"), 0);
}

TEST_F(IbtProcessTest, ProcessesAFileInASubfolderAndCountsItForTheWatcher) {
    // The upper-case extension and the subfolder are both accepted.
    const fs::path file = drive(folder_ / "sub" / "RACE.IBT", 4, 60.0);
    const auto reply = process(file);
    ASSERT_TRUE(reply) << reply.error();
    const Json result = Json::parse(*reply);
    EXPECT_EQ(result["filePath"], fs::canonical(file).string());
    EXPECT_EQ(result["trackName"], "testring");
    EXPECT_GT(result["lapsProcessed"].get<int>(), 0);
    EXPECT_GT(result["totalSamples"].get<std::uint64_t>(), 0u);
    // Checks the order of the keys as well as their names; sorted keys would put carName first.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"filePath", "sessionId", "trackName", "carName", "lapsProcessed",
                                              "totalSamples", "lapDetails"}));
    EXPECT_EQ(status_of(fs::canonical(file)), "ready");
    // One file counted, with its canonical path, and the last field empty after a success.
    EXPECT_EQ(*watcher_->state->progress.lock(),
              (files::WatcherProgress{1, fs::canonical(file).string(), std::nullopt}));

    // Processed once: its row is kept and the file is not queued any more.
    EXPECT_EQ(process(file), std::unexpected(std::string("File is not queued for processing (it is ready)")));
}

TEST_F(IbtProcessTest, FailuresLeaveTheRowAsTheOutcomeSaysAndTheCountersAlone) {
    const fs::path huge = folder_ / "huge.ibt";
    std::ofstream(huge) << "x";
    // Extends the file to 600 MiB after a single written byte. Registration gives it the too-large
    // status, and the queue check then refuses it, naming that status.
    fs::resize_file(huge, 600ull * 1024 * 1024);
    EXPECT_EQ(process(huge), std::unexpected(std::string("File is not queued for processing (it is skipped_too_large)")));

    // Three laps of 4 seconds instead of 60 get past registration but fail in processing, which
    // answers with a JSON error rather than plain text.
    const fs::path pits = drive(folder_ / "short.ibt", 3, 4.0);
    const auto failed = process(pits);
    ASSERT_FALSE(failed);
    const Json error = Json::parse(failed.error());
    EXPECT_TRUE(error.contains("i18nKey")) << failed.error();
    // The row keeps the same error code that the caller receives.
    EXPECT_EQ(value<std::string>("SELECT error_code FROM ibt_files WHERE file_path = ?1", fs::canonical(pits).string()),
              error["code"].get<std::string>());
    EXPECT_EQ(watcher_->state->progress.lock()->files_processed, 0u);
}

TEST_F(IbtProcessTest, AFileTheSimulatorKeepsOpenStaysDiscovered) {
    const fs::path file = drive(folder_ / "live.ibt", 4, 60.0);
    // Keeps the file open for reading and writing while the command runs, as the simulator would.
    test::FileHolder holder(file, O_RDWR);
    ASSERT_TRUE(holder.opened());
    const auto reply = process(file);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "File is in use by another process (likely iRacing). It will be processed when the session ends. "
              "Tried 5 times.");
    // Five tries have four pauses between them; none follows the last.
    EXPECT_EQ(waits_, 4);
    // The row was registered before the lock was met and keeps its queued status, so the file can
    // still be processed later.
    EXPECT_EQ(status_of(fs::canonical(file)), "discovered");
}

TEST_F(IbtProcessTest, BatchNeedsASignedInUserAndUnknownOperationsReadAsNull) {
    ibt::FileProcessingServices files(*db_);
    ibt::IbtBatchServices services(std::move(files));
    services.sync = std::make_shared<core::SyncState>(runtime_.executor());
    services.registry = std::make_shared<core::OperationRegistry>();
    services.executor = runtime_.executor();
    // No user id was set on the sync state. The refusal comes before an operation is created, so
    // the registry stays empty.
    EXPECT_EQ(commands::process_ibt_files(services, {"a"}), std::unexpected(std::string(kProcessNotSignedIn)));
    EXPECT_EQ(services.registry->size(), 0u);
    EXPECT_EQ(get_operation_progress(*services.registry, "never"), "null");

    // An operation that has just been created can already be read by its id, with its total and
    // the "starting" phase.
    const auto op = services.registry->create_operation(2);
    const Json progress = Json::parse(get_operation_progress(*services.registry, op->operation_id()));
    EXPECT_EQ(progress["operationId"], op->operation_id());
    EXPECT_EQ(progress["total"], 2);
    EXPECT_EQ(progress["phase"], "starting");
}

}  // namespace
}  // namespace zv::commands
