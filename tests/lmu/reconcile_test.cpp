// The LMU watcher's periodic jobs on a real folder and database: the listing
// that prunes vanished rows, registers what the notifications missed and
// counts it; the retry drain's gate, its pre-install rule and its rotation
// over files the game still holds; and the once-only re-check of files that
// failed while the game had left their laps untimed.

#include "lmu/internal/reconcile.hpp"

#include "support/log_capture.hpp"
#include "storage/sealed.hpp"
#include "watcher_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zv::lmu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the watcher's listing and retry jobs against real files and database rows, then checks row
// statuses, log text and watcher state. Files enter through register_file or the listing and start
// as "discovered"; a drain then moves the ones it can process to "ready", while unopenable ones
// stay "discovered" and come up again. The watcher keeps the retry tick, rotation and re-check
// flag in memory between drains, whereas the re-check marker sits encrypted in the database. Tests
// therefore depend on call order: registration and settings first, then the job, then the checks.
class ReconcileTest : public LmuWatcherTest {
protected:
    std::uint64_t reconcile(const fs::path& folder) { return run(reconcile_lmu_folder(*watcher_, folder)); }
    void drain() { run(retry_discovered_lmu_files(*watcher_)); }

    // Separates a marker that is absent from one that cannot be read: both return nullopt, but a
    // read error also fails the test. It reads with the watcher's own machine_id, so a marker
    // written under another id cannot be checked through this helper.
    std::optional<std::string> marker() {
        auto lock = database().lock();
        auto value = storage::read_encrypted_setting(*lock, kUntimedLapsRejudgedKey, watcher_->machine_id);
        EXPECT_TRUE(value) << value.error();
        return value ? *value : std::nullopt;
    }

    // Puts a row into the failed state directly, without running the parser. A nullopt code stores
    // SQL NULL, which the re-check treats as a case of its own. The ASSERT only leaves this
    // helper; the calling test carries on.
    void fail_row(const std::string& id, std::optional<std::string> code) {
        auto lock = database().lock();
        ASSERT_TRUE(lock->execute(
            "UPDATE lmu_files SET status = 'parse_error', error_code = ?2, error_message = 'failed' WHERE id = ?1", id,
            code));
    }

    // Paths in the order of the ticks they were last selected at.
    std::map<std::string, std::uint64_t> rotation() {
        // Keyed by bare file name so expected maps need not contain the test folder's path. The
        // result is sorted by name, not by tick, and two files of the same name in different
        // folders would collapse into one entry.
        std::map<std::string, std::uint64_t> by_name;
        for (const auto& [path, tick] : watcher_->retry_rotation) by_name[fs::path(path).filename().string()] = tick;
        return by_name;
    }
};

TEST_F(ReconcileTest, PrunesVanishedRowsKeepsUnreachableOnesAndCountsOnlyOldNewFilesAsMissed) {
    // Registered while the file still exists, then deleted, which leaves a row without a file in a
    // folder that can still be listed. That is the case to prune.
    const std::string gone = register_file(write_unopenable(folder_ / "gone.duckdb"));
    fs::remove(folder_ / "gone.duckdb");
    // Its folder cannot be listed (a drive that is not connected): kept.
    const fs::path away = dir_ / "usb" / "away.duckdb";
    fs::create_directories(away.parent_path());
    register_file(write_unopenable(away));
    // Removes the folder as well as the file, so the file's absence proves nothing about it and
    // the row must survive.
    fs::remove_all(away.parent_path());

    // The two ages sit one second either side of the 120 s limit: 121 s counts as missed, 119 s is
    // registered but not counted. The text file is old enough to count, so only its type keeps it
    // out.
    write_unopenable(folder_ / "old.duckdb", 121s);
    write_unopenable(folder_ / "fresh.duckdb", 119s);
    write_unopenable(folder_ / "notes.txt", 1h);

    test::LogCapture log;
    EXPECT_EQ(reconcile(folder_), 1U) << "only the file modified at least 120 s before the listing is missed";
    EXPECT_TRUE(log.contains("LMU reconcile pruned 1 missing files"));
    EXPECT_TRUE(log.contains("LMU reconcile registered old.duckdb"));
    EXPECT_EQ(status_of("gone.duckdb"), "no row");
    EXPECT_EQ(status_of("away.duckdb"), "discovered");
    EXPECT_EQ(status_of("fresh.duckdb"), "discovered");
    EXPECT_EQ(status_of("notes.txt"), "no row");
    EXPECT_TRUE(watcher_->watchdog->health.snapshot().last_reconcile_at);
    EXPECT_TRUE(events_of("discovered").empty()) << "the listing emits nothing";

    // Known files are not new again; nothing is processed.
    EXPECT_EQ(reconcile(folder_), 0U);
    EXPECT_EQ(status_of("old.duckdb"), "discovered");
}

TEST_F(ReconcileTest, AFolderThatCannotBeListedCountsNothingAndLeavesTheHealthRecordAlone) {
    test::LogCapture log;
    EXPECT_EQ(reconcile(dir_ / "missing"), 0U);
    EXPECT_TRUE(log.contains("LMU reconcile could not list"));
    EXPECT_FALSE(watcher_->watchdog->health.snapshot().last_reconcile_at);
}

TEST_F(ReconcileTest, TheDrainRunsOnlyWhenAutomaticProcessingIsAllowedAndNotPaused) {
    struct Case {
        const char* name;
        bool signed_in, auto_process, seen_list, paused;
    };
    // Each case differs from the permitted state in exactly one flag, so a broken check cannot
    // hide behind another. Keep that when adding a case.
    const Case cases[] = {{"signed out", false, true, true, false},
                          {"auto off", true, false, true, false},
                          {"list never opened", true, true, false, false},
                          {"paused", true, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watcher_->sync->set_user_id(c.signed_in ? std::optional<std::string>("driver-1") : std::nullopt);
        set_settings(c.auto_process, c.seen_list, text_ago(24h));
        watcher_->processing_paused->store(c.paused);
        // A session file that could be processed, so a status still at "discovered" shows that the
        // drain stopped at its gate rather than failed on the file.
        register_file(write_session(folder_ / "s.duckdb"));
        drain();
        EXPECT_EQ(status_of("s.duckdb"), "discovered");
        EXPECT_FALSE(watcher_->untimed_recheck_done) << "no untimed re-check either";
        // The gate comes before the tick and the re-check, so a refused drain uses up neither a
        // rotation turn nor the once-only re-check.
        EXPECT_EQ(watcher_->retry_tick, 0U);
        EXPECT_FALSE(marker());
    }
}

TEST_F(ReconcileTest, SevenHeldFilesAreTriedFiveAtATimeLeastRecentlyTriedFirst) {
    // Registered oldest first, so the newest-discovered order is g..a.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
        register_file(write_unopenable(folder_ / (std::string(name) + ".duckdb")));
        // Gives each row its own discovery time, on which the newest-first order depends.
        clock_.advance(1s);
    }
    {
        test::LogCapture log;
        drain();
        EXPECT_TRUE(
            log.contains("Retrying 5 discovered LMU files (2 left for later ticks, 0 pre-install files skipped)"))
            << log.text();
    }
    EXPECT_EQ(rotation(), (std::map<std::string, std::uint64_t>{
                              {"c.duckdb", 1}, {"d.duckdb", 1}, {"e.duckdb", 1}, {"f.duckdb", 1}, {"g.duckdb", 1}}));
    drain();
    // Second drain: a and b have no tick and go first, which leaves three places. c to g all tie
    // at tick 1, so the newest discovered, g, f and e, take them, and c and d keep tick 1.
    EXPECT_EQ(rotation(), (std::map<std::string, std::uint64_t>{{"a.duckdb", 2},
                                                                {"b.duckdb", 2},
                                                                {"c.duckdb", 1},
                                                                {"d.duckdb", 1},
                                                                {"e.duckdb", 2},
                                                                {"f.duckdb", 2},
                                                                {"g.duckdb", 2}}))
        << "the two never tried first, then the newest-discovered three of the rest";
    for (const char* name : {"a", "g"}) EXPECT_EQ(status_of(std::string(name) + ".duckdb"), "discovered");

    // A row no longer waiting leaves the rotation.
    fs::remove(folder_ / "g.duckdb");
    // Prunes the row of g. The result is 0 because pruned rows are not part of the returned count
    // and the other six files are already known.
    ASSERT_EQ(reconcile(folder_), 0U);
    drain();
    EXPECT_FALSE(rotation().contains("g.duckdb"));
}

TEST_F(ReconcileTest, PreInstallFilesAreCountedWithinADayAndNotQueriedBeyondIt) {
    struct Case {
        const char* name;
        std::optional<std::chrono::hours> installed_ago;
        std::string expected;
    };
    // Files modified 2 h, 14 h and 50 h ago; installed 2 h ago puts them 0, 12 and 48 h before it.
    for (const Case& c : {Case{"installed", 2h, "(0 left for later ticks, 1 pre-install files skipped)"},
                          Case{"no installation time", std::nullopt, "Retrying 3 discovered LMU files"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        {
            // Scoped so that the lock is released before the registrations and the drain below use
            // the database.
            auto lock = database().lock();
            ASSERT_TRUE(lock->execute("DELETE FROM lmu_files"));
        }
        set_settings(true, true, c.installed_ago ? std::optional(text_ago(*c.installed_ago)) : std::nullopt);
        // With the installation 2 h ago, this file is an hour newer than it and is retried. The 14
        // h file lies 12 h before it and is counted as skipped; the 50 h file lies 48 h before it
        // and does not appear in the count at all. Without an installation time, all three are
        // retried.
        register_file(write_unopenable(folder_ / "now.duckdb", 1h));
        register_file(write_unopenable(folder_ / "half-day.duckdb", 14h));
        register_file(write_unopenable(folder_ / "two-days.duckdb", 50h));
        test::LogCapture log;
        drain();
        EXPECT_TRUE(log.contains(c.expected)) << log.text();
    }
}

TEST_F(ReconcileTest, UntimedRecheckRequeuesMatchingFailuresOnceAndStoresItsMarker) {
    const std::string no_code = register_file(write_session(folder_ / "no-code.duckdb"));
    const std::string no_valid = register_file(write_unopenable(folder_ / "no-valid.duckdb"));
    const std::string too_short = register_file(write_unopenable(folder_ / "too-short.duckdb"));
    const std::string all_pit = register_file(write_unopenable(folder_ / "all-pit.duckdb"));
    const std::string vanished = register_file(write_unopenable(folder_ / "vanished.duckdb"));
    const std::string before = register_file(write_unopenable(folder_ / "before.duckdb", 30h));
    // Six failures, three of which qualify: no code, NO_VALID_LAPS and LAPS_TOO_SHORT. The others
    // are ruled out one reason each: a different code, a file that is gone, and a file older than
    // the installation.
    fail_row(no_code, std::nullopt);
    fail_row(no_valid, "NO_VALID_LAPS");
    fail_row(too_short, "LAPS_TOO_SHORT");
    fail_row(all_pit, "ALL_PIT_LAPS");
    fail_row(vanished, "NO_VALID_LAPS");
    fail_row(before, std::nullopt);
    fs::remove(folder_ / "vanished.duckdb");

    test::LogCapture log;
    drain();
    EXPECT_TRUE(log.contains("Re-checking 3 LMU files for laps LMU left untimed")) << log.text();
    EXPECT_EQ(marker(), "1");
    EXPECT_TRUE(watcher_->untimed_recheck_done);
    EXPECT_EQ(status_of("no-code.duckdb"), "ready") << "a re-queued file is processed by the same drain";
    EXPECT_EQ(status_of("no-valid.duckdb"), "discovered");
    EXPECT_EQ(status_of("too-short.duckdb"), "discovered");
    EXPECT_EQ(status_of("all-pit.duckdb"), "parse_error");
    EXPECT_EQ(status_of("vanished.duckdb"), "parse_error");
    EXPECT_EQ(status_of("before.duckdb"), "parse_error") << "modified before the installation";

    // Never again: neither in this run nor, with the marker stored, in the next.
    fail_row(no_valid, "NO_VALID_LAPS");
    drain();
    watcher_->untimed_recheck_done = false;
    drain();
    EXPECT_EQ(status_of("no-valid.duckdb"), "parse_error");
}

TEST_F(ReconcileTest, AnUntimedRecheckWithNothingToDoStillStoresItsMarker) {
    // No rows exist here, so the marker records that the re-check ran, not that it found
    // something.
    drain();
    EXPECT_EQ(marker(), "1");
}

TEST_F(ReconcileTest, AnUnreadableMarkerSkipsTheRecheckAndLeavesItForTheNextStart) {
    {
        // Encrypts the marker under the machine id "other", so reading it with the watcher's id
        // gives an error instead of a missing value. An error must not be taken for "never run",
        // or the failed row below would be queued again.
        auto lock = database().lock();
        ASSERT_TRUE(storage::write_encrypted_setting(
            *lock, kUntimedLapsRejudgedKey, "1", [] { return std::expected<std::string, std::string>("other"); }));
    }
    const std::string id = register_file(write_unopenable(folder_ / "no-valid.duckdb"));
    fail_row(id, "NO_VALID_LAPS");
    test::LogCapture log;
    drain();
    EXPECT_TRUE(log.contains("Untimed LMU lap re-check skipped: ")) << log.text();
    EXPECT_EQ(status_of("no-valid.duckdb"), "parse_error");
    EXPECT_TRUE(watcher_->untimed_recheck_done) << "tried once per application run, whatever the outcome";
}

}  // namespace
}  // namespace zv::lmu::testing
