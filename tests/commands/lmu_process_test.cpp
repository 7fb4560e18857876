// Processing LMU files on request: the single-file reply, the batch request
// and its refusals in the order the front end learns of them, the list a
// filter resolves to, and the batch runner on generated sessions: it goes on
// past bad files, keeps three files in flight at most, and honours pause,
// resume and cancel between files.

#include "commands/files/lmu_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "lmu_test_support.hpp"

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Checks the request parsing, the refusals and the batch runner against generated files. The
// fixture fills the batch services with callbacks that serve the tests: progress events are
// collected in phases_, the linger callback announces the end and then holds the finished
// operation, and the wait for a locked file can park a run. A batch test calls start, steers the
// returned operation, waits for the announced end and then reads the result. TearDown opens both
// gates first, so that no parked run keeps polling while the runtime shuts down.
class LmuProcessTest : public testing::LmuCommandTest {
protected:
    void SetUp() override {
        LmuCommandTest::SetUp();
        // Batches are refused without a signed-in user, so each test starts with one and signs out
        // only where it checks that refusal.
        sync_->set_user_id("user-1");
        rebuild_batch();
    }

    // The batch's handles over the current file services.
    void rebuild_batch() {
        batch_ = std::make_unique<LmuBatchServices>(*services_);
        batch_->app = [this](std::string_view event, const core::Json& payload) {
            // Other events pass through the same callback and would upset the exact event counts.
            if (event != kLmuProgressEvent) return;
            std::lock_guard lock(mutex_);
            phases_.push_back(payload.at("phase").get<std::string>());
        };
        batch_->sync = sync_;
        batch_->registry = registry_ops_;
        batch_->executor = runtime_.executor();
        // The start delay passes at once; the linger holds the finished
        // operation until the test has read it.
        batch_->wait = [this](std::chrono::milliseconds delay) -> core::async::Task<void> {
            if (delay == kLmuFinishedOperationLinger) {
                // A promise can be fulfilled only once, so a test may let just one batch run to
                // its end; a second one would throw here.
                finished_.set_value();
                while (!linger_over_.load()) co_await core::async::sleep_for(1ms);
            }
        };
    }

    void TearDown() override {
        linger_over_.store(true);
        release_files_.store(true);
        // Nothing of the runner may outlive this fixture's members.
        runtime_.shutdown();
    }

    // Files whose content the database engine cannot open count as still
    // held by the game: their runs wait here, and can be held.
    void hold_locked_files() {
        services_->locked_file_wait = [this](std::chrono::milliseconds) -> core::async::Task<void> {
            const int now = ++waiting_;
            // Raises the recorded maximum without losing a higher one from another thread. A
            // failed exchange reloads the seen value, and the loop ends once that is at least as
            // large as this run's count.
            int seen = max_waiting_.load();
            while (now > seen && !max_waiting_.compare_exchange_weak(seen, now)) {
            }
            while (!release_files_.load()) co_await core::async::sleep_for(1ms);
            --waiting_;
        };
        // The batch services were built from the file services in SetUp, so they are built anew to
        // take in the changed wait.
        rebuild_batch();
    }
    std::string locked_file(const std::string& name) {
        // The temporary stream closes at the end of the statement, so the content is written
        // before the file is registered.
        std::ofstream(folder_ / name) << "not a database";
        return register_file(folder_ / name);
    }

    // Starts the batch; its operation.
    core::OperationHandle start(std::vector<std::string> ids) {
        // The reply comes when the batch has been set up, not when it has finished, so it reports
        // no successes and no errors yet. The outcome has to be read from the operation.
        auto reply = run(process_lmu_files(*batch_, {.file_ids = std::move(ids), .filter = std::nullopt}));
        EXPECT_TRUE(reply) << reply.error();
        const auto json = core::parse_strict(reply.value_or("{}")).value();
        EXPECT_EQ(json.at("succeeded"), 0);
        EXPECT_EQ(json.at("errors"), core::Json::array());
        // The handle stays usable for the test after the registry has dropped the operation.
        return registry_ops_->get_operation(json.at("operationId").get<std::string>());
    }
    // Waits without consuming the future. The operation has reached its final phase by then but is
    // still registered, since the linger callback keeps it.
    void await_finish() { ASSERT_EQ(finished_future_.wait_for(60s), std::future_status::ready); }
    // Bounded real-time wait for what another thread brings about; the bound is for a fault only.
    bool eventually(const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Returns a copy made under the lock, because events can arrive from the runner while a test
    // looks at the list.
    std::vector<std::string> phases() {
        std::lock_guard lock(mutex_);
        return phases_;
    }

    core::SharedSyncState sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    core::SharedOperationRegistry registry_ops_ = std::make_shared<core::OperationRegistry>();
    std::unique_ptr<LmuBatchServices> batch_;
    std::promise<void> finished_;
    // Has to be declared after the promise, as members are initialised in the order of their
    // declaration.
    std::future<void> finished_future_ = finished_.get_future();
    // Gate for the finished operation: while false, the linger callback keeps it in the registry.
    std::atomic<bool> linger_over_{false};
    // Gate for parked runs. Once open it stays open, so later waits of the same run pass straight
    // through.
    std::atomic<bool> release_files_{false};
    std::atomic<int> waiting_{0};
    // The highest number of runs parked at one moment, which unlike the current count still shows
    // a brief excess afterwards.
    std::atomic<int> max_waiting_{0};
    std::mutex mutex_;
    std::vector<std::string> phases_;
};

TEST_F(LmuProcessTest, SingleFileAnswersTheResultOrTheRunsErrorUnchanged) {
    const std::string id = register_file(write_session(folder_ / "one.duckdb", 2));
    const auto reply = run(process_lmu_file(*batch_, id));
    ASSERT_TRUE(reply) << reply.error();
    const auto json = core::parse_strict(*reply).value();
    std::vector<std::string> keys;
    for (const auto& [key, v] : json.items()) keys.push_back(key);
    // The keys are compared in order, so the order of the fields in the reply is fixed as well.
    EXPECT_THAT(keys, ElementsAre("sessionId", "trackName", "carName", "lapsProcessed", "lapDetails"));
    EXPECT_EQ(json.at("lapsProcessed"), 2);
    // The run's error arrives as plain text and is not wrapped in the JSON command-error form.
    EXPECT_EQ(run(process_lmu_file(*batch_, "missing")), std::unexpected(std::string("LMU file not found in database")));
}

TEST_F(LmuProcessTest, RequestReadsNullAsAbsentAndRefusesAnUnknownStatus) {
    // The null list counts as absent, so this is a plain filter request, and the unknown key "x"
    // is ignored.
    const auto read = lmu_batch_request_from_json(
        core::parse_strict(R"({"fileIds":null,"filter":{"status":"parse_error","sortBy":"name_asc"},"x":1})").value());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->file_ids);
    ASSERT_TRUE(read->filter);
    EXPECT_EQ(read->filter->status, storage::TelemetryFileStatus::parse_error);
    // Status names are matched by case: "Ready" is refused and not read as "ready".
    EXPECT_FALSE(lmu_batch_request_from_json(core::parse_strict(R"({"filter":{"status":"Ready"}})").value()));
    // A number in the list refuses the whole request; it is neither converted nor dropped.
    EXPECT_FALSE(lmu_batch_request_from_json(core::parse_strict(R"({"fileIds":[1]})").value()));
}

TEST_F(LmuProcessTest, IdsAreBoundedAndKeepTheirFirstOccurrence) {
    // All 501 entries are the same id, so the limit applies to the list as sent, before duplicates
    // are removed. Otherwise one id would remain and pass.
    std::vector<std::string> ids(501, "a");
    EXPECT_EQ(normalize_lmu_batch_ids(ids),
              std::unexpected(std::string("LMU batch exceeds the maximum of 500 selected files")));
    // Exactly 500 entries are allowed. With "b" at index 1 and "c" at the very end, the repeated
    // "a" entries collapse into the first one.
    ids.resize(500);
    ids[1] = "b";
    ids[499] = "c";
    EXPECT_EQ(normalize_lmu_batch_ids(ids), (std::vector<std::string>{"a", "b", "c"}));
    // One bad id refuses the whole list, even next to a valid one. The lengths 0 and 129 lie just
    // outside the range, and 128 is accepted below.
    for (const std::string& bad : {std::string(), std::string(129, 'x')}) {
        EXPECT_EQ(normalize_lmu_batch_ids({"ok", bad}),
                  std::unexpected(std::string("LMU file IDs must contain 1-128 characters")));
    }
    EXPECT_EQ(normalize_lmu_batch_ids({std::string(128, 'x')})->size(), 1U);
}

TEST_F(LmuProcessTest, RefusedBatchesCreateNoOperation) {
    // One row more than a batch may hold, for the last case, whose filter matches all of them.
    for (int i = 0; i < 501; ++i) insert_file(fmt::format("f{:03}", i), "skipped");
    using Filter = storage::LmuFileFilter;
    struct Case {
        LmuBatchRequest request;
        std::string error;
    };
    // Each request breaks one rule. An offset of 0 is refused like any other, because its presence
    // counts and not its value. An empty search with a sort order does not narrow anything, so it
    // is no constraint.
    const std::vector<Case> cases = {
        {{}, "LMU batch requires selected IDs or a filter"},
        {{std::vector<std::string>{"a"}, Filter{}}, "LMU batch must use selected IDs or a filter, not both"},
        {{std::nullopt, Filter{.status = storage::TelemetryFileStatus::ready, .limit = 10}},
         "LMU batch filters must not include frontend pagination fields"},
        {{std::nullopt, Filter{.status = storage::TelemetryFileStatus::ready, .offset = 0}},
         "LMU batch filters must not include frontend pagination fields"},
        {{std::nullopt, Filter{.errors_only = true, .skipped_only = true}}, "LMU batch filter modes are mutually exclusive"},
        {{std::nullopt, Filter{.search = std::string(101, 'x')}}, "LMU batch search exceeds 100 characters"},
        {{std::nullopt, Filter{.search = "", .sort_by = "name_asc"}},
         "LMU batch filter must constrain status, error, skipped, or search"},
        {{std::nullopt, Filter{.skipped_only = true}}, "LMU batch filter matches 501 files; narrow it to at most 500"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(process_lmu_files(*batch_, c.request)), std::unexpected(c.error)) << c.error;
    }
    // The empty selection is sent while signed out, and the missing sign-in is what the caller
    // learns of.
    sync_->set_user_id(std::nullopt);
    EXPECT_EQ(run(process_lmu_files(*batch_, {.file_ids = std::vector<std::string>{}, .filter = std::nullopt})),
              std::unexpected(std::string("Not authenticated. Please sign in to process files.")));
    // Covers the table of cases and the signed-out request together: none of them may leave an
    // operation behind.
    EXPECT_EQ(registry_ops_->size(), 0U);

    sync_->set_user_id("user-1");
    exec("DROP TABLE lmu_files");
    // The filter itself is valid, so the request gets as far as the database. That failure comes
    // as JSON with a code, while the refusals above are plain text.
    const auto failed = run(process_lmu_files(*batch_, {std::nullopt, Filter{.search = "x"}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(core::parse_strict(failed.error()).value().at("code"), "DATABASE_ERROR");
}

TEST_F(LmuProcessTest, FilterResolvesEveryMatchAcrossPagesInListOrder) {
    std::vector<std::string> expected;
    // 250 matching rows and 10 others, so the result shows both that the matches are complete and
    // that the status is applied.
    for (int i = 0; i < 260; ++i) {
        const std::string id = fmt::format("f{:03}", i);
        insert_file(id, i < 250 ? "parse_error" : "ready");
        if (i < 250) expected.push_back(id);
    }
    // The ids are padded to three digits, so text order equals number order and the descending
    // list runs from f249 to f000.
    std::reverse(expected.begin(), expected.end());
    // The resolver works on a connection the caller has locked, so the lock is held for all the
    // calls below.
    auto lock = db().lock();
    const auto by_name = resolve_lmu_batch(
        *lock, {std::nullopt, storage::LmuFileFilter{.status = storage::TelemetryFileStatus::parse_error,
                                                     .sort_by = "name_desc"}});
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_THAT(*by_name, ElementsAreArray(expected));
    // A search of blanks is a constraint; "a" with an order passes too.
    EXPECT_TRUE(resolve_lmu_batch(*lock, {std::nullopt, storage::LmuFileFilter{.search = " "}}));
    EXPECT_TRUE(resolve_lmu_batch(*lock, {std::nullopt, storage::LmuFileFilter{.search = "a", .sort_by = "size_asc"}}));
}

TEST_F(LmuProcessTest, BatchGoesOnPastBadFilesAndCountsEachOutcome) {
    const std::string first = register_file(write_session(folder_ / "first.duckdb", 2));
    const std::string second = register_file(write_session(folder_ / "second.duckdb", 3));
    const std::string ready = register_file(write_session(folder_ / "ready.duckdb", 1));
    // Marked by hand as already processed, so the batch must refuse this file and still go on to
    // the one after it.
    exec("UPDATE lmu_files SET status = 'ready' WHERE id = ?1", ready);

    const auto operation = start({first, "unknown", first, ready, second});
    ASSERT_TRUE(operation);
    // Five ids were given and one of them twice, which leaves four files.
    EXPECT_EQ(operation->total(), 4U);
    await_finish();
    const core::OperationProgress progress = operation->snapshot();
    EXPECT_EQ(progress.phase, core::OperationPhase::complete);
    EXPECT_EQ(progress.current_item, std::nullopt);  // the final event names no file
    EXPECT_EQ(progress.completed, 2U);
    EXPECT_EQ(progress.failed, 2U);
    // Two laps from the first file and three from the second; the lap of the refused file is not
    // counted.
    EXPECT_EQ(progress.laps_found, 5U);
    // Files run side by side, so errors and results arrive in no fixed order.
    EXPECT_THAT(progress.errors, UnorderedElementsAreArray({"LMU file not found in database",
                                                            "LMU file is not queued for processing (it is ready)"}));
    std::vector<std::string> named;
    for (const auto& r : progress.results) named.push_back(r.item_name + (r.succeeded ? "+" : "-"));
    EXPECT_THAT(named, UnorderedElementsAreArray({"first.duckdb+", "unknown-", "ready.duckdb-", "second.duckdb+"}));
    // The batch's own activity has ended here although its operation is still held in the
    // registry.
    EXPECT_EQ(activity_->lock()->total, 0U);

    const auto seen = phases();
    // One event at the start, two for each of the four files, failed ones included, and one at the
    // end make ten.
    ASSERT_EQ(seen.size(), 1U + 2U * 4U + 1U);
    EXPECT_EQ(seen.front(), "processing");
    EXPECT_EQ(seen.back(), "complete");
    // The finished operation leaves the registry after its linger.
    linger_over_.store(true);
    // The runner removes the operation on its own thread after the gate opens, so the test has to
    // poll for it.
    EXPECT_TRUE(eventually([&] { return registry_ops_->size() == 0; }));
}

TEST_F(LmuProcessTest, AtMostThreeFilesAreInFlightAndPauseHoldsTheRest) {
    hold_locked_files();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(locked_file(fmt::format("held{}.duckdb", i)));
    const auto operation = start(ids);
    ASSERT_TRUE(eventually([&] { return waiting_.load() == 3; }));
    // Leaves time for a fourth run to start if the limit did not hold; the recorded maximum would
    // then show it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(max_waiting_.load(), 3);
    EXPECT_EQ(activity_->lock()->total, 4U);  // the batch and its three runs

    const std::string id = operation->operation_id();
    const auto events_before = phases().size();
    EXPECT_FALSE(resume_lmu_batch(*batch_, id));  // running, not paused: nothing emitted
    EXPECT_EQ(phases().size(), events_before);
    // An unknown id is answered with false, not with an error.
    EXPECT_FALSE(pause_lmu_batch(*batch_, "no-such-operation"));
    ASSERT_TRUE(pause_lmu_batch(*batch_, id));
    EXPECT_EQ(operation->phase(), core::OperationPhase::paused);
    EXPECT_EQ(phases().back(), "paused");
    // Pausing does not interrupt files in flight. The three parked runs go on, use up their
    // attempts and fail, while the other two files stay unstarted.
    release_files_.store(true);
    ASSERT_TRUE(eventually([&] { return operation->failed() == 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(operation->failed(), 3U);  // nothing started while paused

    // The gate is already open, so the two remaining files fail without being held, which brings
    // the count from 3 to 5.
    ASSERT_TRUE(resume_lmu_batch(*batch_, id));
    await_finish();
    EXPECT_EQ(operation->failed(), 5U);
    // A batch in which every file failed still ends as complete; the phase tells that it ran
    // through, not that it succeeded.
    EXPECT_EQ(operation->phase(), core::OperationPhase::complete);
    // The ten seconds in the message are the nominal waiting time; the fixture's wait replaces the
    // delays.
    EXPECT_THAT(operation->errors().front(), ::testing::HasSubstr("is still locked after 5 attempts (10s)"));
    // Finished but still registered for its linger: neither command acts.
    EXPECT_FALSE(pause_lmu_batch(*batch_, id));
    // The refused pause must not leave the flag set on the finished operation.
    EXPECT_FALSE(operation->paused());
    EXPECT_FALSE(resume_lmu_batch(*batch_, id));
}

TEST_F(LmuProcessTest, CancelStopsLaunchingAndEndsCancelled) {
    hold_locked_files();
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(locked_file(fmt::format("held{}.duckdb", i)));
    const auto operation = start(ids);
    ASSERT_TRUE(eventually([&] { return waiting_.load() == 3; }));
    // Cancelled while all three slots are taken. Opening the gate first would let a freed slot
    // take up another file before the cancel.
    operation->cancel();
    release_files_.store(true);
    await_finish();
    EXPECT_EQ(operation->phase(), core::OperationPhase::cancelled);
    // The three files in flight run out and count as failed. The other three are never launched
    // and do not count, so the sum is 3 and not 6.
    EXPECT_EQ(operation->failed(), 3U);
    EXPECT_EQ(phases().back(), "cancelled");
    // A cancelled batch gives back its own activity and that of its runs, like a completed one.
    EXPECT_EQ(activity_->lock()->total, 0U);
}

}  // namespace
}  // namespace zv::commands
