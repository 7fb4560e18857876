// The whole foreign-key check of the start, as the real program runs it: at
// the start after a run that did not end cleanly, else in the background
// after setup, with the start's refusal either way.

#include "program_process.hpp"
#include "storage/connection.hpp"
#include "storage/open.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::Program;

constexpr std::string_view kRefusal =
    "Database initialization failed: Vodeviv database migration found 1 foreign-key violations";

class ForeignKeyCheckAtStart : public e2e::ProgramTest {
protected:
    fs::path data_folder() const { return root_ / "data" / "com.zarnel.vodeviv"; }
    fs::path marker() const { return data_folder() / storage::kRunningMarkerName; }

    // A first run that makes the database; `killed` ends it without the orderly quit.
    void first_run(bool killed) {
        Program p({"--headless"}, env_);
        ASSERT_TRUE(p.err_contains("Application setup complete"));
        if (killed) {
            p.kill();
        } else {
            p.close_input();
            EXPECT_EQ(p.exit_code(), 0);
        }
    }

    void plant_orphan_lap() {
        auto c = storage::Connection::open(data_folder() / storage::kDatabaseFileName, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(c) << c.error().text();
        ASSERT_TRUE(c->execute_batch(
            "PRAGMA foreign_keys=OFF;"
            "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
            "VALUES ('orphan', 'gone', 1, 1, '{}', '[]', 'x');"));
    }

    // A start whose open refuses the file: no setup, the recovery boot.
    void expect_refused_before_setup() {
        Program p({"--headless"}, env_);
        p.close_input();
        expect_recovery_boot(p);
        const std::string err = p.err();
        EXPECT_NE(err.find(kRefusal), std::string::npos) << err;
        EXPECT_EQ(err.find("Application setup complete"), std::string::npos) << err;
    }

    // Runs until the recovery dialog and the exit it asks for.
    static void expect_recovery_boot(Program& p) {
        bool dialog = false;
        for (int i = 0; i < 50 && !dialog; ++i) dialog = p.json_line(30s).value("event", "") == "shell:dialog";
        EXPECT_TRUE(dialog);
        EXPECT_EQ(p.exit_code(30s), 1);
        EXPECT_NE(p.err().find("Recovery boot: storage unavailable"), std::string::npos) << p.err();
    }
};

TEST_F(ForeignKeyCheckAtStart, ASoundDatabaseAfterACleanQuitIsCheckedOnlyAfterSetup) {
    first_run(false);
    ASSERT_FALSE(fs::exists(marker()));
    Program p({"--headless"}, env_);
    ASSERT_TRUE(p.err_contains("Foreign-key check in the background found no violations")) << p.err();
    const std::string err = p.err();
    EXPECT_EQ(err.find("Foreign keys checked at start"), std::string::npos) << err;
    const auto left = err.find("Foreign-key check left to the background");
    const auto setup = err.find("Application setup complete");
    ASSERT_NE(left, std::string::npos) << err;
    ASSERT_NE(setup, std::string::npos) << err;
    EXPECT_LT(left, setup);
    EXPECT_LT(setup, err.find("Foreign-key check in the background found no violations"));
    EXPECT_TRUE(fs::exists(marker()));  // while it runs
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ForeignKeyCheckAtStart, AViolationAfterAnUncleanQuitIsRefusedAtTheStart) {
    first_run(true);
    ASSERT_TRUE(fs::exists(marker()));
    plant_orphan_lap();
    expect_refused_before_setup();
}

// The background verdict: the same log line and the recovery boot; the
// marker stays, so that the next start refuses before setup.
TEST_F(ForeignKeyCheckAtStart, AViolationAfterACleanQuitIsFoundInTheBackgroundAndRefusedThenAtTheNextStart) {
    first_run(false);
    plant_orphan_lap();
    {
        Program p({"--headless"}, env_);
        ASSERT_TRUE(p.err_contains(kRefusal, 30s)) << p.err();
        p.close_input();
        expect_recovery_boot(p);
        const std::string err = p.err();
        EXPECT_LT(err.find("Application setup complete"), err.find(kRefusal)) << err;
        EXPECT_TRUE(fs::exists(marker()));
    }
    expect_refused_before_setup();
}

}  // namespace
}  // namespace zv::app
