// The analysis sweep on stored generated sessions: the marker decides whether
// a start sweeps at all; only files of LMU sessions with laps of an older
// generation are processed again, in batches with pauses between them; files
// that are gone, or refused under the current lap contract, are passed over;
// one failed run keeps the marker unwritten and settles its row back; and a
// set pause flag holds everything back.

#include "lmu/analysis_sweep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/json.hpp"
#include "lmu/processing_run.hpp"
#include "lmu_test_support.hpp"
#include "storage/sealed.hpp"

namespace zv::lmu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the analysis sweep over sessions that were generated, registered and processed first, and
// watches it from outside. The fixture rewrites the analysis version of stored laps to make files
// look stale, puts the encrypted marker into a wanted state, and hands the sweep callbacks that
// record started files and requested delays. One call of sweep carries the task to its end, so
// rows, marker and pause flag have to be prepared before it, and the records are read after it.
const storage::MachineIdSource kMachine = [] { return std::expected<std::string, std::string>("test-machine"); };
// A marker written under this id cannot be read back with kMachine, which gives the tests a marker
// that exists but is unreadable.
const storage::MachineIdSource kOtherMachine = [] { return std::expected<std::string, std::string>("elsewhere"); };

// The records pile up over several sweeps in one test, so a test that loops has to clear them or
// expect them to stay empty.
class LmuAnalysisSweepTest : public commands::testing::LmuCommandTest {
protected:
    // A session stored from a generated file, its laps then marked as
    // analysed by generation `generation`; the file's row id.
    std::string stored_file(const std::string& name, std::optional<std::int64_t> generation = 6) {
        const std::string id = register_file(write_session(folder_ / name, 2));
        const auto stored = run(run_lmu_file_processing(id, nullptr, *services_));
        EXPECT_TRUE(stored) << stored.error();
        // Processing stamps its own generation on the laps, so this update has to come after the
        // run. An empty generation leaves the column NULL.
        exec("UPDATE laps SET analysis_version = ?2 WHERE session_id = (SELECT session_id FROM lmu_files WHERE id = "
             "?1)",
             id, generation);
        return id;
    }

    void write_marker(std::string_view text, const storage::MachineIdSource& machine = kMachine) {
        auto lock = db().lock();
        ASSERT_TRUE(storage::write_encrypted_setting(*lock, kAnalysisSweepMarkerKey, text, machine, clock_));
    }
    // Tells a missing marker (no value) from one that cannot be read (the word "unreadable"), so a
    // comparison with a generation fails visibly in both cases.
    std::optional<std::string> marker() {
        auto lock = db().lock();
        auto read = storage::read_encrypted_setting(*lock, kAnalysisSweepMarkerKey, kMachine);
        return read ? *read : std::optional<std::string>("unreadable");
    }

    void sweep(AnalysisSweepTiming timing = {}) {
        AnalysisSweepInputs inputs(*services_);
        inputs.app = [this](std::string_view, const core::Json& payload) {
            std::lock_guard lock(mutex_);
            // Only files whose processing got as far as this event are listed; a run that fails
            // earlier leaves no trace here.
            if (payload.at("type") == "processing_started") started_.push_back(payload.at("fileId").get<std::string>());
        };
        // The flag is shared, not copied, so a test can clear it while the sweep is still running.
        inputs.paused = paused_;
        inputs.machine_id = kMachine;
        // Records the delay and returns at once, so a start delay of 90 seconds costs no time. The
        // hook runs after the push, which means sleeps_.size() already counts the current sleep.
        inputs.sleep = [this](std::chrono::milliseconds delay) -> core::async::Task<void> {
            sleeps_.push_back(delay);
            if (on_sleep_) on_sleep_();
            co_return;
        };
        run(run_lmu_analysis_sweep(std::move(inputs), timing));
    }

    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void()> on_sleep_;
    std::mutex mutex_;
    std::vector<std::string> started_;
};

TEST(LmuAnalysisSweepMarker, ReadsAnUnsignedGenerationOnly) {
    // One plus sign and surrounding whitespace are accepted, while a minus, a lone sign or
    // trailing letters give no value. 4294967295 is the largest 32-bit value and is kept; one more
    // is refused and does not wrap to 0.
    const std::map<std::string, std::optional<std::uint32_t>> cases = {
        {"7", 7U},         {" 7\n", 7U},      {"+8", 8U},          {"6", 6U},         {"-7", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"7a", std::nullopt}, {"4294967295", 4294967295U},
        {"4294967296", std::nullopt}, {"++7", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_analysis_sweep_marker(text), expected) << text;
}

TEST_F(LmuAnalysisSweepTest, ACurrentMarkerEndsTheTaskAtOnce) {
    const std::string id = stored_file("stale.duckdb");
    // The current generation is 7, so "+8" checks that a marker ahead of it ends the task as well.
    for (const std::string text : {"7", " 7 ", "+8"}) {
        write_marker(text);
        sweep();
        // Not even the start delay is requested, so the marker is checked before the first sleep.
        EXPECT_TRUE(sleeps_.empty()) << text;
        EXPECT_TRUE(started().empty()) << text;
        // The text comes back with its blanks and sign, which shows that the marker was not
        // rewritten in a normal form.
        EXPECT_EQ(marker(), text);
    }
}

TEST_F(LmuAnalysisSweepTest, AnOlderMissingOrUnreadableMarkerLeadsToAPass) {
    // Each case ends with a pass over nothing, which records the generation.
    const std::vector<std::function<void()>> cases = {
        [] {}, [this] { write_marker("6"); }, [this] { write_marker("-1"); }, [this] { write_marker(""); },
        [this] { write_marker("7", kOtherMachine); }};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The round before has left a "7" behind, and that would end the next sweep at once.
        exec("DELETE FROM engineer_settings");
        sleeps_.clear();
        cases[k]();
        sweep();
        // With no file to process only the start delay is requested, without a batch pause.
        EXPECT_THAT(sleeps_, ElementsAre(90'000ms)) << k;
        EXPECT_EQ(marker(), "7") << k;
    }
}

TEST_F(LmuAnalysisSweepTest, ProcessesOnlyStaleLmuFilesInBatchesWithPauses) {
    std::vector<std::string> stale;
    for (int i = 0; i < 5; ++i) {
        // The first one's laps carry no generation at all.
        stale.push_back(stored_file(fmt::format("stale{}.duckdb", i), i == 0 ? std::nullopt : std::optional<std::int64_t>(6)));
        // Spreads the sessions over 1 to 5 January in creation order, so the expected order is the
        // reverse of the list.
        exec("UPDATE sessions SET created_at = ?2 WHERE id = (SELECT session_id FROM lmu_files WHERE id = ?1)",
             stale.back(), fmt::format("2024-01-0{}T00:00:00+00:00", i + 1));
    }
    const std::string current = stored_file("current.duckdb", 7);
    const std::string iracing = stored_file("iracing.duckdb");
    // Its laps are as old as the stale ones, so only the session's sim can keep this file out.
    exec("UPDATE sessions SET sim = 'iracing' WHERE id = (SELECT session_id FROM lmu_files WHERE id = ?1)", iracing);

    sweep({.start_delay = 90'000ms, .batch_pause = 30'000ms, .paused_poll = 30'000ms, .batch_size = 2});
    // Newest session first.
    EXPECT_EQ(started(), std::vector<std::string>(stale.rbegin(), stale.rend()));
    // Five files in batches of two make batches of 2, 2 and 1. Three pauses follow the start
    // delay, so the short last batch has its pause too.
    EXPECT_THAT(sleeps_, ElementsAre(90'000ms, 30'000ms, 30'000ms, 30'000ms));
    EXPECT_EQ(marker(), "7");
    for (const std::string& id : stale) {
        EXPECT_EQ(status_of(id), "ready");
        // COALESCE counts a lap without a generation as 0; a plain comparison with NULL would drop
        // such a lap from the count and hide it.
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM laps l JOIN lmu_files f ON f.session_id = l.session_id "
                                      "WHERE f.id = ?1 AND COALESCE(l.analysis_version, 0) < 7",
                                      id),
                  0);
    }
}

TEST_F(LmuAnalysisSweepTest, GoneAndRefusedFilesArePassedOverWithoutHoldingTheMarkerBack) {
    const std::string gone = stored_file("gone.duckdb");
    std::filesystem::remove(folder_ / "gone.duckdb");
    const std::string refused = stored_file("refused.duckdb");
    const std::string older = stored_file("older.duckdb");
    // Builds the contract mark as it would be stored now, so the first row reads as refused under
    // the current contract. The other row carries the mark 1/2/3 and is therefore tried again.
    const std::string mark_now = storage::stored_error_message(std::nullopt, storage::kLapTooLarge).value();
    exec("UPDATE lmu_files SET error_code = 'LAP_TOO_LARGE', error_message = ?2 WHERE id = ?1", refused,
         "lap " + mark_now);
    exec("UPDATE lmu_files SET error_code = 'LAP_TOO_LARGE', error_message = "
         "'lap [lap contract 1/2/3 analysis 6]' WHERE id = ?1",
         older);

    sweep();
    EXPECT_EQ(started(), std::vector<std::string>{older});
    // A successful run clears the error code. Joining NULL would make the whole text NULL, hence
    // the dash in its place.
    EXPECT_EQ(value<std::string>("SELECT status || coalesce(error_code, '-') FROM lmu_files WHERE id = ?1", older),
              "ready-");
    EXPECT_EQ(value<std::string>("SELECT status || error_code FROM lmu_files WHERE id = ?1", refused),
              "readyLAP_TOO_LARGE");
    EXPECT_EQ(status_of(gone), "ready");
    // Two files still hold stale laps, yet the generation is recorded, because passing a file over
    // does not count as a failure.
    EXPECT_EQ(marker(), "7");
}

TEST_F(LmuAnalysisSweepTest, AFailedRunKeepsTheMarkerUnwrittenAndSettlesItsRow) {
    const std::string good = stored_file("good.duckdb");
    const std::string broken = stored_file("broken.duckdb");
    // The file still exists, so it is not passed over as gone, but it can no longer be opened. The
    // temporary stream closes at the end of the statement, before the sweep reads the file.
    std::ofstream(folder_ / "broken.duckdb", std::ios::trunc) << "no longer a database";
    // A known older marker makes the final check exact: it must still read "6", not merely differ
    // from "7".
    write_marker("6");

    sweep();
    EXPECT_EQ(started(), std::vector<std::string>{good});  // the broken one never opened
    EXPECT_EQ(status_of(broken), "ready");
    EXPECT_EQ(marker(), "6");
}

TEST_F(LmuAnalysisSweepTest, NothingIsTouchedWhileThePauseFlagIsSet) {
    const std::string id = stored_file("stale.duckdb");
    paused_->store(true);
    on_sleep_ = [&] {
        // Sleeps after the flag is cleared skip the checks, since the file may have been processed
        // by then.
        if (!paused_->load()) return;
        EXPECT_TRUE(started().empty());
        EXPECT_EQ(status_of(id), "ready");
        // The start delay and two polls make three sleeps. Clearing the flag in the third lets the
        // file run, and the fourth sleep is the pause after its batch.
        if (sleeps_.size() == 3) paused_->store(false);
    };
    sweep();
    EXPECT_THAT(sleeps_, ElementsAre(90'000ms, 30'000ms, 30'000ms, 30'000ms));
    EXPECT_EQ(started(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace zv::lmu
