// One selected file and the batch run on generated recordings: the events
// and rows of a processed, a refused, a failed and a deferred file; a batch
// that counts each file and goes on past a bad one, admits at most three at a
// time, stops on a cancel, holds back while paused, and ends either with its
// completion notice or by handing its operation to the upload phase.

#include "ibt/batch_processing.hpp"

#include "core/clock.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "support/scratch_dir.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/ibt_writer.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_activity.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;


// The three recordings come out differently: good holds four 60 s laps and ends ready, short_laps
// holds three 4 s laps and fails with LAPS_TOO_SHORT, and garbage is 300 equal bytes that fail
// without an error code.
enum class Recording { good, short_laps, garbage };

// Every event the code under test emits, in order, with an optional hook that
// runs on the emitting thread after the event was stored.
struct Events {
    struct Event {
        std::string name;
        Json payload;
    };

    // The returned callable keeps a plain pointer to this object, so the Events must stay in place
    // for as long as a copy of it can be called.
    files::EventEmitter emitter() {
        return [this](std::string_view name, const Json& payload) {
            {
                // The lock covers the push alone. A hook may block until other files emit, as in
                // the three-at-a-time test, and those emitters need the mutex meanwhile.
                std::lock_guard lock(mutex);
                all.push_back({std::string(name), payload});
            }
            changed.notify_all();
            // The hook is read without the lock, so a test sets it before the run starts. Several
            // threads may be in it at once, so a hook that keeps counters needs a lock of its own.
            if (hook) hook(name, payload);
        };
    }

    // Hands out copies, so a caller can index the result while later events are still being
    // stored.
    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (const auto& e : all)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<Json> activities(std::string_view type) const {
        std::vector<Json> out;
        for (const auto& e : named(files::kFileActivityEvent))
            if (e.payload["type"] == type) out.push_back(e.payload);
        return out;
    }

    // Waits (bounded, for a fault only) until `count` file activities of `type` were emitted.
    bool await_activities(std::string_view type, std::size_t count) const {
        // A unique_lock, because wait_for has to give the mutex up while it sleeps; otherwise no
        // emitter could store the awaited event.
        std::unique_lock lock(mutex);
        // Counts from the start on each wake-up, so events stored before the call count too. The
        // result is false only if 30 s pass without enough of them.
        return changed.wait_for(lock, 30s, [&] {
            std::size_t seen = 0;
            for (const auto& e : all)
                if (e.name == files::kFileActivityEvent && e.payload["type"] == type) ++seen;
            return seen >= count;
        });
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> all;
    std::function<void(std::string_view, const Json&)> hook;
};

// The runner's pauses return at once; the durations asked for are kept.
struct Waits {
    // Guards asked only; the hook is called with the mutex free.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> asked;
    std::function<void(std::chrono::milliseconds)> hook;
};

// A free coroutine taking its arguments by value: they are kept in the coroutine's frame, so the
// callable that started it may go away first. The Waits behind the pointer must outlive the call.
core::async::Task<void> record_wait(Waits* waits, std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(waits->mutex);
        waits->asked.push_back(duration);
    }
    if (waits->hook) waits->hook(duration);
    co_return;
}

core::async::Task<void> no_wait(std::chrono::milliseconds) { co_return; }

// The name is checked first, so the type is looked up only in file activity payloads; other events
// need not carry that key.
bool is_activity(std::string_view name, const Json& payload, std::string_view type) {
    return name == files::kFileActivityEvent && payload["type"] == type;
}

// Gives each test its own folder, database, registries and recorders. Tests register files with
// add_file, drive them through process_one or run_batch, and steer a run from inside by way of the
// hooks of events_ and waits_.
class BatchTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        fs::create_directories(folder());
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db);
        database_.emplace(std::move(*db));
        // The state starts without a user id; tests that need a signed-in user set one before the
        // run.
        sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    }

    fs::path folder() const { return dir_ / "telemetry"; }
    // Valid only once SetUp has filled the optional.
    storage::LocalDatabase& db() { return *database_; }

    // Writes a recording into the telemetry folder and registers it.
    std::string add_file(std::string_view name, Recording kind) {
        const fs::path path = folder() / name;
        switch (kind) {
            case Recording::good:
                EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), path,
                                                      test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
                break;
            case Recording::short_laps:
                EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), path,
                                                      test::driven_laps({.laps = 3, .lap_seconds = 4.0})));
                break;
            case Recording::garbage: {
                const std::vector<std::byte> bytes(300, std::byte{0x5a});
                EXPECT_TRUE(test::write_bytes(path, bytes));
                break;
            }
        }
        return register_path(path);
    }

    // Registers fixed values instead of reading the file, so a path with nothing behind it can be
    // given a row too. On failure the test is marked failed and the id comes back empty.
    std::string register_path(const fs::path& path) {
        auto lock = db().lock();
        auto row = storage::register_ibt_file(*lock, path.string(), path.filename().string(), 1,
                                              "2025-01-01T00:00:00Z", std::nullopt, clock_);
        EXPECT_TRUE(row);
        return row ? row->id : std::string();
    }

    std::string status_of(const std::string& id) {
        auto lock = db().lock();
        auto row = storage::get_ibt_file_by_id(*lock, id);
        // A failed query and an absent row both read as "missing".
        if (!row || !*row) return "missing";
        return std::string(storage::file_status_text((*row)->status));
    }

    // Loads, changes one field and saves, so the other settings keep their values. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void set_auto_sync(bool on) {
        auto lock = db().lock();
        auto settings = storage::load_ibt_settings(*lock, clock_);
        ASSERT_TRUE(settings);
        settings->auto_sync_after_process = on;
        ASSERT_TRUE(storage::save_ibt_settings(*lock, *settings, clock_));
    }

    FileProcessingServices file_services() {
        FileProcessingServices services(db());
        // The zone is fixed to UTC, so results don't depend on the machine's time zone.
        services.analysis = IbtAnalysisContext{nullptr, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()};
        services.registry = &files_;
        // Waits for a locked file end at once and, unlike the batch's own pauses, are not
        // recorded.
        services.locked_file_wait = no_wait;
        services.clock = &clock_;
        return services;
    }

    // Sync state, pause flag, registry and activity are shared pointers, but the emitter, the wait
    // callable and the file services point straight into the fixture. A run therefore has to be
    // over before its test returns.
    IbtBatchServices batch_services() {
        IbtBatchServices services(file_services());
        services.app = events_.emitter();
        services.sync = sync_;
        services.processing_paused = paused_;
        services.registry = registry_;
        services.activity = activity_;
        // A plain lambda that only starts the coroutine: the pointer is passed on as an argument,
        // so nothing in the coroutine refers to the lambda's captures.
        services.wait = [waits = &waits_](std::chrono::milliseconds d) { return record_wait(waits, d); };
        services.executor = runtime_.executor();
        return services;
    }

    // Runs a coroutine on the runtime and blocks the test thread until it ends. An exception
    // thrown in the task comes out of get().
    template <class T>
    T finish(core::async::Task<T> task) {
        auto future = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
        // Not fatal: after 120 s the test is marked failed, but get() below still waits for the
        // task, which may be using the fixture.
        EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
        return future.get();
    }

    // Without the application an empty emitter is passed, which the job must accept in place of a
    // callable one.
    std::expected<IbtProcessingResult, std::string> process_one(const std::string& id, bool with_app = true) {
        return finish(process_single_ibt_file(file_services(), id, with_app ? events_.emitter() : files::EventEmitter{}));
    }

    core::OperationHandle run_batch(std::vector<std::string> ids) {
        // The size is read before the ids are moved away on the next line.
        auto op = registry_->create_operation(static_cast<std::uint32_t>(ids.size()));
        finish(run_process_sync_chain(batch_services(), std::move(ids), op));
        // The handle keeps the operation's state readable after the registry has dropped it.
        return op;
    }

    std::vector<std::string> progress_phases() const {
        std::vector<std::string> phases;
        for (const auto& e : events_.named(kProgressEvent)) phases.push_back(e.payload["phase"].get<std::string>());
        return phases;
    }
    // Needs at least one progress event, since back() on an empty vector is undefined. The payload
    // is copied out before the temporary list goes.
    Json last_progress() const { return events_.named(kProgressEvent).back().payload; }

    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(waits_.mutex);
        return waits_.asked;
    }

    core::FakeClock clock_;
    // The three-at-a-time test blocks up to three emitting threads in its hook, so the runtime has
    // to be able to run that many files side by side.
    core::async::Runtime runtime_{core::async::Runtime::Options{4, 4}};
    std::optional<storage::LocalDatabase> database_;
    storage::FilesInFlight in_flight_;
    // Built from in_flight_ and clock_, so both must stay declared above it: members are
    // constructed in declaration order.
    files::TelemetryFileRegistry files_{in_flight_, clock_};
    core::SharedSyncState sync_;
    // Atomic and shared, because the test and the run's threads use the flag at the same time.
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    core::SharedOperationRegistry registry_ = std::make_shared<core::OperationRegistry>();
    std::shared_ptr<files::ProcessingActivity> activity_ = std::make_shared<files::ProcessingActivity>();
    Events events_;
    Waits waits_;
};

// ---- one selected file -------------------------------------------------------------

TEST_F(BatchTest, SelectedFileIsProcessedWithItsEvents) {
    const std::string id = add_file("drive.ibt", Recording::good);
    auto result = process_one(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(status_of(id), "ready");
    // The claim has to be gone by the time the result is back, or a second attempt would be
    // refused as already being processed.
    EXPECT_EQ(files_.is_claimed(core::SimulatorKind::iracing, id), false);

    ASSERT_EQ(events_.activities("processing_started").size(), 1U);
    const auto complete = events_.activities("processing_complete");
    // Fatal, because the checks below index the first element.
    ASSERT_EQ(complete.size(), 1U);
    EXPECT_EQ(complete[0]["fileId"], id);
    EXPECT_EQ(complete[0]["filename"], "drive.ibt");
    EXPECT_EQ(complete[0]["sessionId"], result->session_id);
    EXPECT_EQ(complete[0]["trackName"], "testring");
    EXPECT_EQ(complete[0]["carName"], result->session_facts.car_name);
    EXPECT_EQ(complete[0]["lapsProcessed"], result->laps_stored);
    EXPECT_EQ(complete[0]["lapDetails"], files::detected_laps_to_json(result->detected_laps));
    // Lap notices are forwarded by their own task and may trail the completion.
    EXPECT_TRUE(events_.await_activities("lap_detected", result->laps_stored));
    // The wait above is content with at least this many; the second count also catches surplus
    // notices stored by then.
    EXPECT_EQ(events_.activities("lap_detected").size(), result->laps_stored);
}

TEST_F(BatchTest, SelectedFileWithoutApplicationEmitsNothing) {
    const std::string id = add_file("drive.ibt", Recording::good);
    ASSERT_TRUE(process_one(id, false));
    EXPECT_EQ(status_of(id), "ready");
    // Lap notices may trail the result, so a stray one gets a moment to arrive before the list is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(events_.all.empty());
}

TEST_F(BatchTest, SelectedFileRefusedBeforeProcessingKeepsItsRowAndEmitsNothing) {
    const std::string claimed = add_file("claimed.ibt", Recording::good);
    const std::string ready = add_file("ready.ibt", Recording::good);
    {
        auto lock = db().lock();
        // Sets the status directly, so the file is refused for its state alone without ever having
        // been processed.
        ASSERT_TRUE(lock->execute("UPDATE ibt_files SET status = 'ready' WHERE id = ?1", ready));
    }
    // A link in the telemetry folder that leads to a file elsewhere.
    fs::create_directories(dir_ / "elsewhere");
    // A recording that would process well, so only its place outside the folder can be the reason
    // for the refusal.
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), dir_ / "elsewhere/x.ibt",
                                          test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
    fs::create_symlink(dir_ / "elsewhere/x.ibt", folder() / "link.ibt");
    const std::string link = register_path(folder() / "link.ibt");
    // Has a row but no file on disk.
    const std::string missing = register_path(folder() / "gone.ibt");

    // The claim stays in scope to the end; the last check shows that the refused attempt did not
    // release a claim it does not own.
    auto held = files_.claim(core::SimulatorKind::iracing, claimed);
    ASSERT_TRUE(held);

    struct Case {
        std::string id;
        std::string text_start;
        // For the unknown id this is "missing", the answer status_of gives when there is no row.
        std::string status_after;
    };
    const Case cases[] = {
        {claimed, "File is already being processed", "discovered"},
        {"no-such-id", "File not found in database", "missing"},
        {ready, "File is not queued for processing (it is ready)", "ready"},
        {link, "Access denied: the file resolves outside its telemetry folder", "discovered"},
        {missing, "Failed to open file: ", "discovered"},
    };
    for (const auto& c : cases) {
        auto result = process_one(c.id);
        ASSERT_FALSE(result) << c.id;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the text after "Failed to open file: " is left open.
        EXPECT_EQ(result.error().rfind(c.text_start, 0), 0U) << result.error();
        EXPECT_EQ(status_of(c.id), c.status_after) << c.text_start;
    }
    // None of the five refusals gets as far as processing_started.
    EXPECT_TRUE(events_.all.empty());
    EXPECT_TRUE(files_.is_claimed(core::SimulatorKind::iracing, claimed));
}

TEST_F(BatchTest, SelectedFileThatFailsIsRecordedAndReported) {
    struct Case {
        Recording kind;
        std::string status;
        // Json rather than a string, so that a missing code can be compared with the event as
        // null.
        Json error_code;
    };
    const Case cases[] = {
        {Recording::short_laps, "parse_error", "LAPS_TOO_SHORT"},
        {Recording::garbage, "parse_error", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = add_file("file" + std::to_string(n++) + ".ibt", c.kind);
        auto result = process_one(id);
        ASSERT_FALSE(result);
        EXPECT_EQ(status_of(id), c.status);

        const auto failed = events_.activities("processing_failed");
        ASSERT_FALSE(failed.empty());
        // Events pile up over the cases: in the second round the list holds two failures, and the
        // last one belongs to this file.
        const Json& event = failed.back();
        EXPECT_EQ(event["fileId"], id);
        EXPECT_EQ(event["errorCode"], c.error_code);
        // The error text has two forms, and the presence of a code tells which one to expect.
        if (c.error_code.is_null()) {
            // Not a parse failure: the display text, and no translation.
            EXPECT_EQ(Json(result.error()), event["error"]);
            EXPECT_TRUE(event["i18nKey"].is_null());
            EXPECT_TRUE(event["i18nParams"].is_null());
        } else {
            // A parse failure: the command-error JSON whose parts the event repeats.
            auto reply = core::parse_strict(result.error());
            ASSERT_TRUE(reply) << result.error();
            EXPECT_EQ((*reply)["code"], c.error_code);
            EXPECT_EQ((*reply)["message"], event["error"]);
            EXPECT_EQ((*reply)["i18nKey"], "ibtFiles.errors.processFailed");
            EXPECT_EQ(event["i18nKey"], "ibtFiles.errors.processFailed");
            EXPECT_EQ((*reply)["i18nParams"], event["i18nParams"]);
            EXPECT_TRUE(event["i18nParams"].contains("minMs"));
        }
    }
    // A failure that could be recorded in the row is reported as failed and never as deferred as
    // well.
    EXPECT_TRUE(events_.activities("processing_deferred").empty());
}

TEST_F(BatchTest, SelectedFileWhoseOutcomeCannotBeRecordedStaysQueued) {
    // A recording that fails by itself, so the job reaches the point where it must record a
    // failure.
    const std::string id = add_file("drive.ibt", Recording::short_laps);
    // Another path puts the row back in the queue while the job runs, so the
    // failure finds nothing to record.
    events_.hook = [this](std::string_view name, const Json& payload) {
        if (!is_activity(name, payload, "processing_started")) return;
        // Taken on the emitting thread in the middle of the job, which works only if the job emits
        // without holding the database lock.
        auto lock = db().lock();
        // Needs no WHERE, as this test has a single row.
        ASSERT_TRUE(lock->execute("UPDATE ibt_files SET status = 'discovered'"));
    };
    auto result = process_one(id);
    ASSERT_FALSE(result);
    // The caller gets plain text here, not the command-error JSON of a parse failure, and the
    // event is processing_deferred instead of processing_failed.
    EXPECT_EQ(result.error(), "drive.ibt could not be read right now; it stays in the Queue");
    EXPECT_EQ(events_.activities("processing_deferred").size(), 1U);
    EXPECT_TRUE(events_.activities("processing_failed").empty());
    EXPECT_EQ(status_of(id), "discovered");
}

// ---- batches ---------------------------------------------------------------------------

TEST_F(BatchTest, EmptyBatchCompletesAndLeavesTheRegistryAfterItsLinger) {
    const auto op = run_batch({});
    // Both pauses are asked for in this order, also for no files: 100 ms, then the 30 s linger
    // before the operation leaves the registry. The recorder returns at once, so neither is spent.
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{100ms, 30000ms}));
    EXPECT_EQ(progress_phases(), (std::vector<std::string>{"processing", "complete"}));
    const auto last = last_progress();
    EXPECT_EQ(last["total"], 0);
    EXPECT_EQ(last["completed"], 0);
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(registry_->get_operation(op->operation_id()), nullptr);
    // Nobody is signed in here, yet no notice appears: with nothing completed there is nothing to
    // announce.
    EXPECT_TRUE(events_.named(kAppLogEvent).empty());
    EXPECT_EQ(activity_->lock()->total, 0U);
}

TEST_F(BatchTest, BadFileDoesNotStopTheOthersAndSignedOutRunEndsWithItsNotice) {
    // The bad file stands between two good ones, so a batch that stopped at it would leave the
    // third unprocessed.
    const std::vector<std::string> ids{add_file("a.ibt", Recording::good), add_file("b.ibt", Recording::garbage),
                                       add_file("c.ibt", Recording::good)};
    const auto op = run_batch(ids);

    EXPECT_EQ(status_of(ids[0]), "ready");
    EXPECT_EQ(status_of(ids[1]), "parse_error");
    EXPECT_EQ(status_of(ids[2]), "ready");
    const auto last = last_progress();
    EXPECT_EQ(last["phase"], "complete");
    EXPECT_EQ(last["total"], 3);
    // completed counts successes only, so 2 completed and 1 failed make up the total of 3.
    EXPECT_EQ(last["completed"], 2);
    EXPECT_EQ(last["failed"], 1);
    EXPECT_GT(last["lapsFound"].get<int>(), 0);
    EXPECT_TRUE(last["currentItem"].is_null());
    ASSERT_EQ(last["errors"].size(), 1U);
    // The garbage file adds its plain display text to the errors; files with too short laps add
    // command-error JSON instead.
    EXPECT_EQ(last["errors"][0].get<std::string>().rfind("Failed to parse IBT file", 0), 0U) << last["errors"][0];

    const auto notices = events_.named(kAppLogEvent);
    ASSERT_EQ(notices.size(), 1U);
    // Compared as text, so the key order is fixed as well. The count is 2, the processed files,
    // not the 3 that were selected.
    EXPECT_EQ(core::write_json(notices[0].payload),
              R"({"message":"","level":"info","i18nKey":"log.process.completeSignIn","i18nParams":{"count":2},)"
              R"("action":null})");
    EXPECT_EQ(registry_->get_operation(op->operation_id()), nullptr);
    EXPECT_EQ(activity_->lock()->total, 0U);
}

TEST_F(BatchTest, FailingFilesAreCountedAtMostThreeAtATime) {
    std::vector<std::string> ids;
    // Five files against a limit of three leave two that can start only when an earlier one has
    // ended.
    for (int i = 0; i < 5; ++i) ids.push_back(add_file("f" + std::to_string(i) + ".ibt", Recording::short_laps));

    // Each file that starts waits until three run together, or until every
    // file has started and no third can join, so the count shows whether the
    // gate admits three and never a fourth. The bound is for a fault only.
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
    std::size_t started = 0;
    std::size_t most = 0;
    events_.hook = [&](std::string_view name, const Json& payload) {
        std::unique_lock lock(m);
        if (is_activity(name, payload, "processing_started")) {
            ++started;
            // Counts the file in before comparing. With files one and two waiting, the third makes
            // running 3, so most becomes 3; a fourth admitted beside them would raise it to 4.
            most = std::max(most, ++running);
            cv.notify_all();
            // The wait releases m, without which no other file could enter the hook and be
            // counted. The last file sees started equal to 5 and passes at once.
            cv.wait_for(lock, 30s, [&] { return running >= 3 || started == ids.size(); });
        } else if (is_activity(name, payload, "processing_failed")) {
            // No notify is needed: a falling count can't make the waiters' condition true.
            --running;
        }
    };
    run_batch(ids);

    EXPECT_EQ(most, 3U);
    const auto last = last_progress();
    EXPECT_EQ(last["phase"], "complete");
    EXPECT_EQ(last["failed"], 5);
    EXPECT_EQ(last["completed"], 0);
    ASSERT_EQ(last["errors"].size(), 5U);
    for (const auto& text : last["errors"]) {
        // Each entry is a string that itself holds JSON, so it is parsed a second time.
        auto reply = core::parse_strict(text.get<std::string>());
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["code"], "LAPS_TOO_SHORT");
    }
    EXPECT_TRUE(events_.named(kAppLogEvent).empty());
}

TEST_F(BatchTest, CancelAfterTheFirstFileStartsNoFurtherFile) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add_file("f" + std::to_string(i) + ".ibt", Recording::short_laps));
    // Created here instead of in run_batch, because the hook needs the operation before the run
    // begins.
    core::OperationHandle op = registry_->create_operation(5);
    events_.hook = [&](std::string_view name, const Json& payload) {
        // Cancels by id through the registry. Files already running may fail later and cancel
        // again, so a repeated cancel must do no harm.
        if (is_activity(name, payload, "processing_failed")) registry_->cancel_operation_by_id(op->operation_id());
    };
    finish(run_process_sync_chain(batch_services(), ids, op));

    // The first three were admitted together; the rest never started.
    EXPECT_EQ(status_of(ids[3]), "discovered");
    EXPECT_EQ(status_of(ids[4]), "discovered");
    const auto last = last_progress();
    EXPECT_EQ(last["phase"], "cancelled");
    // The failure that triggers the cancel is counted; the other two admitted files may or may not
    // be, which leaves a range of 1 to 3.
    EXPECT_LE(last["failed"].get<int>(), 3);
    EXPECT_GE(last["failed"].get<int>(), 1);
    for (const auto& phase : progress_phases()) EXPECT_NE(phase, "complete");
    EXPECT_EQ(registry_->get_operation(op->operation_id()), nullptr);
}

TEST_F(BatchTest, CancelWhilePausedStartsNoFileAndNeverCompletes) {
    const std::vector<std::string> ids{add_file("a.ibt", Recording::good), add_file("b.ibt", Recording::good)};
    paused_->store(true);
    core::OperationHandle op = registry_->create_operation(2);
    waits_.hook = [&](std::chrono::milliseconds d) {
        // 250 ms is the wait between two looks at the pause flag. Cancelling from there shows that
        // a paused batch still notices a cancel; the flag itself stays set throughout.
        if (d == 250ms) op->cancel();
    };
    finish(run_process_sync_chain(batch_services(), ids, op));

    EXPECT_EQ(status_of(ids[0]), "discovered");
    EXPECT_EQ(status_of(ids[1]), "discovered");
    EXPECT_TRUE(events_.activities("processing_started").empty());
    EXPECT_EQ(last_progress()["phase"], "cancelled");
    for (const auto& phase : progress_phases()) EXPECT_NE(phase, "complete");
}

TEST_F(BatchTest, PauseHoldsFilesBackUntilCleared) {
    const std::string id = add_file("a.ibt", Recording::good);
    paused_->store(true);
    int polls = 0;
    waits_.hook = [&](std::chrono::milliseconds d) {
        if (d != 250ms) return;
        EXPECT_TRUE(events_.activities("processing_started").empty());
        // The flag falls during the third poll, so the run must see it right after that wait and
        // not ask for a fourth; the test checks for exactly 3.
        if (++polls == 3) paused_->store(false);
    };
    run_batch({id});
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(status_of(id), "ready");
    EXPECT_EQ(last_progress()["phase"], "complete");
}

TEST_F(BatchTest, SignedInWithAutomaticSyncOffPointsToTheFileManager) {
    sync_->set_user_id("user-1");
    // Being signed in is not enough for the upload phase: with this setting off the run ends with
    // a notice that carries an action, where the signed-out notice has null.
    set_auto_sync(false);
    run_batch({add_file("a.ibt", Recording::good)});
    const auto notices = events_.named(kAppLogEvent);
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(core::write_json(notices[0].payload),
              R"({"message":"","level":"info","i18nKey":"log.process.completeAutoSyncOff","i18nParams":{"count":1},)"
              R"("action":"openFileManager"})");
    EXPECT_EQ(last_progress()["phase"], "complete");
}

TEST_F(BatchTest, ProcessCommandAnswersAtOnceWithTheRegisteredOperation) {
    // The file is bound to fail, yet the reply says failed 0: it describes the batch as
    // registered, not its outcome.
    const std::string id = add_file("a.ibt", Recording::garbage);
    const std::string reply = process_ibt_files(batch_services(), {id});
    auto parsed = core::parse_strict(reply);
    ASSERT_TRUE(parsed) << reply;
    const std::string op_id = (*parsed)["operationId"].get<std::string>();
    // The id is not known beforehand, so it is taken from the reply and put back into the expected
    // text, which fixes the rest exactly.
    EXPECT_EQ(reply, R"({"operationId":")" + op_id + R"(","total":1,"succeeded":0,"failed":0,"errors":[]})");
    // The run goes on in the background and removes its operation at the end.
    for (int i = 0; i < 1000 && registry_->get_operation(op_id) != nullptr; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(registry_->get_operation(op_id), nullptr);
    EXPECT_EQ(status_of(id), "parse_error");
    EXPECT_EQ(last_progress()["operationId"], op_id);
}

// Adds what a run needs to go on to uploading: a user, automatic sync switched on, and an earlier
// operation already sitting in the upload slot.
class SyncChainTest : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        sync_->set_user_id("user-1");
        set_auto_sync(true);
        // Made directly and not through the registry, so the slot and this fixture are its
        // holders.
        earlier_ = std::make_shared<core::OperationState>(9);
        earlier_->set_phase(core::OperationPhase::syncing);
        sync_->upload_slot().hand_over(earlier_);
        ids_ = {add_file("a.ibt", Recording::good), add_file("b.ibt", Recording::good)};
    }

    // A wake-up is remembered, so a given one is seen at once; `limit` only
    // bounds the wait for one that should not come.
    bool sync_loop_woken(std::chrono::seconds limit = 30s) {
        auto woken = asio::co_spawn(runtime_.executor(), sync_->sync_wake().notified(), asio::use_future);
        // After a timeout the spawned wait stays pending and could take the next wake-up, so a
        // call that expects none belongs at the end of a test.
        return woken.wait_for(limit) == std::future_status::ready;
    }

    core::OperationHandle earlier_;
    std::vector<std::string> ids_;
};

TEST_F(SyncChainTest, ProcessedFilesAreQueuedAndTheOperationWaitsForTheUploadPhase) {
    const auto op = run_batch(ids_);

    const auto queued = events_.activities("sync_queued");
    ASSERT_EQ(queued.size(), 2U);
    EXPECT_EQ(queued[0]["trackName"], "testring");
    EXPECT_TRUE(queued[0]["carName"].is_string());
    EXPECT_TRUE(queued[0]["lapsProcessed"].is_number_integer());
    bool saw_syncing_start = false;
    for (const auto& e : events_.named(kProgressEvent)) {
        // While files are being marked the total is the two files; later it becomes the number of
        // pending uploads, which is larger.
        if (e.payload["phase"] == "syncing" && e.payload["completed"] == 0 && e.payload["total"] == 2)
            saw_syncing_start = true;
    }
    EXPECT_TRUE(saw_syncing_start);
    EXPECT_TRUE(events_.named(kAppLogEvent).empty());

    // Kept alive: in the slot, still registered, counters reset to the pending uploads.
    EXPECT_EQ(sync_->upload_slot().current(), op);
    // The hand-over finishes the operation that held the slot before, so it is not left in the
    // syncing phase.
    EXPECT_EQ(earlier_->phase(), core::OperationPhase::complete);
    EXPECT_EQ(op->phase(), core::OperationPhase::syncing);
    EXPECT_EQ(registry_->get_operation(op->operation_id()), op);
    EXPECT_GT(op->total(), 2U);  // two sessions and their laps
    EXPECT_EQ(op->completed(), 0U);
    EXPECT_EQ(last_progress()["total"], op->total());
    // No linger is asked for, since the operation lives on and must stay in the registry.
    for (const auto d : waits()) EXPECT_NE(d, 30000ms);
    EXPECT_TRUE(sync_loop_woken());
    EXPECT_FALSE(sync_loop_woken(1s));  // one wake-up only
    EXPECT_EQ(activity_->lock()->total, 0U);
}

TEST_F(SyncChainTest, CancelDuringMarkingStillHandsOverWhatWasMarked) {
    core::OperationHandle op = registry_->create_operation(2);
    events_.hook = [&](std::string_view name, const Json& payload) {
        // Cancels on the first notice, with one of the two files marked and the other still to
        // come.
        if (is_activity(name, payload, "sync_queued")) op->cancel();
    };
    finish(run_process_sync_chain(batch_services(), ids_, op));

    EXPECT_EQ(events_.activities("sync_queued").size(), 1U);
    // The hand-over leaves the cancelled phase as it is and does not turn it back to syncing. The
    // loop is woken all the same, because the one marked file has uploads waiting.
    EXPECT_EQ(op->phase(), core::OperationPhase::cancelled);
    EXPECT_EQ(sync_->upload_slot().current(), op);
    EXPECT_TRUE(sync_loop_woken());
}

}  // namespace
}  // namespace zv::ibt
