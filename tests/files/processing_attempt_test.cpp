// The shared processing attempt over a real database and a stand-in job: the
// inputs in which the simulators and the callers differ. Lap notices become
// events before the final one, or none at all; how a failure counts decides
// between deferred and final; a watcher shows its failures in its progress
// and a command does not; a link out of the folder is recorded for a watcher,
// answered to a command, and let through when the command checks its folder
// itself.

#include "files/processing_attempt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "storage/open.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using storage::TelemetryFileStatus;

// Gives each test a fresh database, a telemetry folder and a claim registry, plus builders for an
// attempt with a scripted job. The database lives beside the telemetry folder, not in it, so its
// files are never taken for recordings.
class ProcessingAttemptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(dir_ / "db");
        auto opened = test::open_fresh_database(dir_ / "db");
        // A fatal failure in SetUp keeps the test body from running, so the helpers may use db_
        // without checking it.
        ASSERT_TRUE(opened) << opened.error().text();
        db_.emplace(std::move(*opened));
    }

    // A registered file of `kind` in the telemetry folder; gives its row id.
    std::string add_file(core::SimulatorKind kind, const std::string& name, const fs::path& at = {}) {
        // A given path is registered as it stands under the given name, which is how the link test
        // registers its link.
        const fs::path path = at.empty() ? folder_ / name : at;
        // The check follows links, so a link to an existing file is left alone. The text is nine
        // bytes long, matching the size registered below.
        if (!fs::exists(path)) std::ofstream(path) << "recording";
        auto lock = db_->lock();
        auto row = kind == core::SimulatorKind::lmu
                       ? storage::register_lmu_file(*lock, path.string(), name, 9, "2025-01-01T00:00:00Z", clock_)
                       : storage::register_ibt_file(*lock, path.string(), name, 9, "2025-01-01T00:00:00Z",
                                                    std::nullopt, clock_);
        EXPECT_TRUE(row) << row.error().text();
        // The failure is already recorded above; an empty id lets the test carry on to its own
        // checks.
        return row ? row->id : std::string();
    }

    // status|code|message of the row.
    std::string row(core::SimulatorKind kind, const std::string& id) {
        auto lock = db_->lock();
        // Only one of two fixed table names enters the SQL text; the id is bound as a parameter.
        const std::string table = kind == core::SimulatorKind::lmu ? "lmu_files" : "ibt_files";
        // Joining text with NULL gives NULL in SQL, so coalesce is needed for the whole value to
        // survive. An untouched row reads "discovered||".
        auto value = lock->query_value<std::string>("SELECT status || '|' || coalesce(error_code, '') || '|' || "
                                                    "coalesce(error_message, '') FROM " + table + " WHERE id = ?1",
                                                    id);
        return value ? *value : "no row";
    }

    // An attempt whose job sends two lap notices and reports `failure`.
    ProcessingAttempt attempt(core::SimulatorKind kind, std::variant<WatchedFile, RequestedFile> file,
                              std::optional<JobFailure> failure = std::nullopt) {
        ProcessingAttempt out(kind, *db_);
        // The alternative held here tells the attempt who asked: a watcher brings a path, a
        // command brings a row id.
        out.file = std::move(file);
        out.registry = &registry_;
        out.clock = &clock_;
        // Only the payload is kept, as its "type" key already tells the events apart.
        out.events = [this](std::string_view, const core::Json& payload) { events_.record(payload); };
        // Answers at once that nobody is writing the file, so no test waits for a recording to
        // settle.
        out.wait_for_writer = [](const fs::path&) -> core::async::Task<std::expected<void, std::string>> {
            co_return std::expected<void, std::string>{};
        };
        // The failure is captured by value because the job runs after this function has returned
        // and its parameters are gone.
        out.job = [this, failure](const AttemptFile&, LapNoticeSender* laps) -> core::async::Task<JobReport> {
            // A null sender means the attempt did not ask for lap notices. The tests read this
            // flag afterwards to tell that from notices sent but dropped.
            job_had_laps_ = laps != nullptr;
            if (laps != nullptr) {
                laps->send(LapNotice{1, 61'000, true});
                laps->send(LapNotice{2, 60'500, true});
            }
            // An empty failure reports success.
            co_return JobReport{core::Json::object(), failure};
        };
        out.progress = &progress_;
        return out;
    }

    WatchedFile watched(const fs::path& path) {
        // The row is registered already; the refresh leaves it as it is.
        const auto unchanged = [](storage::Connection&) -> storage::Result<storage::FileRegistration> {
            return storage::FileRegistration{};
        };
        // The file is described from memory, with the same nine bytes that add_file registers, so
        // the watcher path needs no real scan.
        return WatchedFile{
            path, [unchanged](const fs::path&) -> std::expected<FileOnDisk, std::string> {
                return FileOnDisk{9, unchanged};
            },
            1'000};
    }

    AttemptResult run(ProcessingAttempt inputs) {
        // Blocks until the attempt has ended, so a test can read the events, the row and the flag
        // afterwards without racing the job.
        return asio::co_spawn(runtime_.executor(), run_processing_attempt(std::move(inputs)), asio::use_future).get();
    }

    // Members are destroyed from last to first, so the directory goes after the database that
    // lives inside it.
    test::TempDir dir_;
    fs::path folder_ = dir_ / "telemetry";
    // Optional because it can only be opened in SetUp, where a failure can stop the test.
    std::optional<storage::LocalDatabase> db_;
    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    // Built from the two members above it, so it must stay declared after them.
    TelemetryFileRegistry registry_{in_flight_, clock_};
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    core::async::Mutex<WatcherProgress> progress_;
    test::RecordedEvents events_;
    bool job_had_laps_ = false;
};

TEST_F(ProcessingAttemptTest, LapNoticesBecomeEventsBeforeTheFinalOneOrAreNotAskedFor) {
    struct Case {
        LapNotices notices;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {LapNotices::forwarded, {"processing_started", "lap_detected", "lap_detected", "processing_complete"}},
        {LapNotices::none, {"processing_started", "processing_complete"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Shows the case index in a failure message; n is raised only later, when the file name is
        // made.
        SCOPED_TRACE(n);
        events_.clear();
        const std::string id = add_file(core::SimulatorKind::lmu, "f" + std::to_string(n++) + ".duckdb");
        ProcessingAttempt inputs = attempt(core::SimulatorKind::lmu, RequestedFile{id});
        inputs.lap_notices = c.notices;
        const AttemptResult result = run(std::move(inputs));
        EXPECT_EQ(result.end, AttemptEnd::completed);
        EXPECT_EQ(events_.types(), c.events);
        EXPECT_EQ(job_had_laps_, c.notices == LapNotices::forwarded);
        // Progress is not reset between cases, and n already counts the current one, so the
        // expected total is 1 and then 2.
        EXPECT_EQ(progress_.lock()->files_processed, static_cast<std::uint32_t>(n));
    }
}

TEST_F(ProcessingAttemptTest, HowAFailureCountsDecidesDeferredOrFinalAndWhoShowsIt) {
    // What the row gets if the failure is final. Its message differs from the job's "it broke", so
    // the checks can tell which text went where.
    const FailureOutcome parse_error{TelemetryFileStatus::parse_error, std::nullopt, "broken"};
    struct Case {
        FailureDeferral deferral;
        bool watcher;  // a watcher shows its failures in its progress
        AttemptEnd end;
        std::string row;
        std::optional<std::uint32_t> deferrals;
    };
    // Only the final failure writes its outcome to the row. The other two return the row to
    // "discovered" for another try, and of these only the counted one adds to the file's
    // deferrals.
    const Case cases[] = {
        {FailureDeferral::final_failure, true, AttemptEnd::failed, "parse_error||broken", std::nullopt},
        {FailureDeferral::counted, false, AttemptEnd::deferred, "discovered||", 1U},
        {FailureDeferral::uncounted, true, AttemptEnd::deferred, "discovered||", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        events_.clear();
        // The fixture is shared by all cases, so an error shown by an earlier watcher would
        // otherwise still be there when the command is checked.
        progress_.lock()->last_error.reset();
        const std::string name = "f" + std::to_string(n++) + ".duckdb";
        const std::string id = add_file(core::SimulatorKind::lmu, name);
        const JobFailure failure{"it broke", c.deferral, parse_error};
        ProcessingAttempt inputs = c.watcher ? attempt(core::SimulatorKind::lmu, watched(folder_ / name), failure)
                                             : attempt(core::SimulatorKind::lmu, RequestedFile{id}, failure);
        // Switched on for watchers only; it decides whether last_error below is set.
        inputs.failures_in_progress = c.watcher;
        const AttemptResult result = run(std::move(inputs));
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(row(core::SimulatorKind::lmu, id), c.row);
        // Looks only at the last event, since the start and the lap notices come before it in each
        // case.
        EXPECT_EQ(events_.types().back(), c.end == AttemptEnd::failed ? "processing_failed" : "processing_deferred");
        const auto deferral = registry_.deferral(core::SimulatorKind::lmu, id);
        EXPECT_EQ(deferral ? std::optional(deferral->count) : std::nullopt, c.deferrals);
        EXPECT_EQ(progress_.lock()->last_error, c.watcher ? std::optional<std::string>("it broke") : std::nullopt);
        // Neither a deferred nor a failed attempt counts as a processed file.
        EXPECT_EQ(progress_.lock()->files_processed, 0U);
        // A final failure is answered with the job's own message, while a deferral names the file
        // and says that it stays queued, without the cause.
        EXPECT_EQ(failed_attempt_answer(result, std::nullopt, "it broke"),
                  c.end == AttemptEnd::deferred ? name + " could not be read right now; it stays in the Queue"
                                                : "it broke");
    }
}

TEST_F(ProcessingAttemptTest, ALinkOutOfTheFolderIsRecordedForAWatcherAndAnsweredToACommand) {
    fs::create_directories(dir_ / "elsewhere");
    // The target is a real, readable file, so a refusal can only come from where the link leads.
    std::ofstream(dir_ / "elsewhere" / "real.ibt") << "recording";
    const fs::path link = folder_ / "link.ibt";
    // The link's own path lies inside the folder; only resolving it shows that the file is
    // elsewhere.
    fs::create_symlink(dir_ / "elsewhere" / "real.ibt", link);
    struct Case {
        const char* what;
        bool watcher;
        FolderCheck check;
        AttemptEnd end;
        std::string refusal;
        std::string row;
    };
    // A watcher has nobody to answer, so its refusal text is empty and the reason goes into the
    // row. A command gets the reason as its answer and its row stays "discovered".
    const Case cases[] = {
        {"watcher", true, FolderCheck::own_folder, AttemptEnd::refused, "",
         "parse_error||The file resolves outside the telemetry folder and was not read"},
        {"command", false, FolderCheck::own_folder, AttemptEnd::refused,
         "Access denied: the file resolves outside its telemetry folder", "discovered||"},
        // The stand-in job stores nothing, so a processed row stays "processing".
        {"command that checks its folder itself", false, FolderCheck::none, AttemptEnd::completed, "", "processing||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto lock = db_->lock();
            // Each case registers the same path again, so the row of the case before must go
            // first, with whatever status it was left in.
            ASSERT_TRUE(lock->execute("DELETE FROM ibt_files"));
        }
        events_.clear();
        const std::string id = add_file(core::SimulatorKind::iracing, "link.ibt", link);
        ProcessingAttempt inputs = c.watcher ? attempt(core::SimulatorKind::iracing, watched(link))
                                             : attempt(core::SimulatorKind::iracing, RequestedFile{id});
        inputs.folder_check = c.check;
        const AttemptResult result = run(std::move(inputs));
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_EQ(row(core::SimulatorKind::iracing, id), c.row);
        // A refusal comes before the first event, so not even "processing_started" is sent.
        EXPECT_EQ(events_.types().empty(), c.end == AttemptEnd::refused);
        // The claim must be released after a refusal as after a completed run, or the file could
        // not be tried again.
        EXPECT_FALSE(registry_.is_claimed(core::SimulatorKind::iracing, id));
    }
}

}  // namespace
}  // namespace zv::files
