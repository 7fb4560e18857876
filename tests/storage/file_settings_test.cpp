// The settings rows of the two telemetry file pipelines: first-run creation,
// loading, saving and the front end's JSON form.

#include "storage/recordings/file_settings.hpp"

#include "seeded_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zv::storage {
namespace {

using testing::Cell;
using testing::SeededDatabase;

// Exercises loading, saving and JSON conversion of the settings, using a seeded database and a
// clock that moves when a test advances it. A load inserts the row if there is none and then
// returns its values, so the save test can use the loader to read back what it wrote. The JSON
// tests need no database and work on the settings struct alone. The constant has to equal the
// clock's initial time, because the save test compares stored timestamps with it.
constexpr std::string_view kClockStart = "2025-01-01T00:00:00+00:00";  // the fake clock's start

// Pairs a settings table with its loader, so that one test body can run over both.
struct Pipeline {
    const char* table;
    std::function<Result<TelemetryFileSettings>(Connection&, const core::Clock&)> load;
};

// Only the first-run test loops over this list; the other tests name their table or loader
// directly.
const Pipeline kPipelines[] = {
    {"ibt_settings", [](Connection& c, const core::Clock& clock) { return load_ibt_settings(c, clock); }},
    {"lmu_settings", [](Connection& c, const core::Clock& clock) { return load_lmu_settings(c, clock); }},
};

class FileSettingsTest : public ::testing::Test {
protected:
    // Folds nine columns into one JSON text, so a single comparison covers them all. The column
    // order here fixes the positions in the expected string. json_array writes NULL as null and
    // integers without quotes, so a flag stored as text would show up.
    std::string row(std::string_view table) {
        return s.value<std::string>(
            "SELECT json_array(id, auto_process_new_files, auto_sync_after_process, telemetry_path, "
            "has_seen_file_list, installed_at, auto_sync_paused, created_at, updated_at) FROM " +
            std::string(table));
    }
    // Entries in the second argument are added to the three defaults or replace them; the save
    // test replaces created_at this way.
    void settings_row(std::string_view table, const testing::Cells& more) {
        s.insert(table, testing::merged({{"id", std::int64_t{1}}, {"created_at", "c"}, {"updated_at", "u"}}, more));
    }

    SeededDatabase s;
};

TEST_F(FileSettingsTest, LoadingCreatesTheFirstRunRowOnceAndThenReadsIt) {
    for (const Pipeline& p : kPipelines) {
        SCOPED_TRACE(p.table);
        // Read anew in each pass, because the clock is moved on by an hour below and the second
        // table therefore starts an hour later than the first.
        const std::string now = now_text(s.clock);
        auto first = p.load(s.db(), s.clock);
        ASSERT_TRUE(first) << first.error().text();
        // A default-constructed struct holds the first-run values; the installation time is the
        // one field to fill in.
        TelemetryFileSettings expected;
        expected.installed_at = now;
        EXPECT_EQ(*first, expected);
        EXPECT_TRUE(first->auto_process_new_files);
        EXPECT_FALSE(first->auto_sync_after_process);  // not the column's declared default
        // The whole row, upload after processing stored off and every time the same.
        EXPECT_EQ(row(p.table), fmt::format(R"([1,1,0,null,0,"{0}",0,"{0}","{0}"])", now));

        // With the clock moved, a second load that stamped the row again would return a different
        // installation time. The row count then rules out a second insert.
        s.clock.advance(std::chrono::hours(1));
        auto second = p.load(s.db(), s.clock);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(p.table)), 1);
    }
}

TEST_F(FileSettingsTest, LoadingReadsStoredValuesAndTheTwinsDifferOnANullPausedFlag) {
    // The values differ from the first-run ones, so a loader that ignored the row and returned
    // defaults would fail. The installation time has neither a "T" nor an offset and must come
    // back exactly as stored.
    const testing::Cells stored = {{"auto_process_new_files", std::int64_t{0}},
                                   {"auto_sync_after_process", std::int64_t{2}},  // any non-zero is on
                                   {"telemetry_path", "/data/telemetry"},
                                   {"has_seen_file_list", std::int64_t{1}},
                                   {"installed_at", "2024-05-01 10:00:00"},
                                   {"auto_sync_paused", nullptr}};
    settings_row("ibt_settings", stored);
    settings_row("lmu_settings", stored);

    auto ibt = load_ibt_settings(s.db(), s.clock);
    ASSERT_TRUE(ibt) << ibt.error().text();
    EXPECT_EQ(*ibt, (TelemetryFileSettings{false, true, "/data/telemetry", true, "2024-05-01 10:00:00", false}));

    // The LMU row must carry its paused flag; the NULL fails the read.
    auto lmu = load_lmu_settings(s.db(), s.clock);
    ASSERT_FALSE(lmu);
    // other_error() returns a pointer, so it is checked before the next line reads through it.
    ASSERT_NE(lmu.error().other_error(), nullptr);
    EXPECT_EQ(lmu.error().other_error()->kind, OtherErrorKind::wrong_column_type);

    // Nothing but the paused flag changes, so the successful load that follows pins the earlier
    // failure on the NULL.
    s.exec("UPDATE lmu_settings SET auto_sync_paused = 1");
    lmu = load_lmu_settings(s.db(), s.clock);
    ASSERT_TRUE(lmu) << lmu.error().text();
    EXPECT_EQ(*lmu, (TelemetryFileSettings{false, true, "/data/telemetry", true, "2024-05-01 10:00:00", true}));
}

TEST_F(FileSettingsTest, AFailedCreationReturnsOnlyTheError) {
    // The table is empty, so the load has to insert and the trigger aborts that insert. A TEMP
    // trigger belongs to the connection that created it, which is why it has to be set up on the
    // one the loader uses. The comparison below is exact: SQLite's message must arrive with
    // nothing added.
    s.exec("CREATE TEMP TRIGGER refuse_settings BEFORE INSERT ON ibt_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto loaded = load_ibt_settings(s.db(), s.clock);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "refused");
}

TEST_F(FileSettingsTest, SavingWritesTheValuesButNeverReplacesAStoredInstallationTime) {
    // The stored time matters only when row_exists is true; expected is the installation time that
    // a load returns after the save.
    struct Case {
        const char* name;
        bool row_exists;
        std::optional<std::string> stored;
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // The stored time wins, and the given one fills a gap. With 2024 stored and 2030 given, the
    // result is 2024 and the save still succeeds; with NULL stored, it is 2030. In the last case
    // the time stays empty, because the load after the save finds a row and so does not stamp it
    // as a first run would.
    const std::vector<Case> cases = {
        {"given absent keeps the stored one", true, "2024-01-01T00:00:00+00:00", std::nullopt,
         "2024-01-01T00:00:00+00:00"},
        {"a new one does not replace the stored one", true, "2024-01-01T00:00:00+00:00", "2030-01-01T00:00:00+00:00",
         "2024-01-01T00:00:00+00:00"},
        {"a stored NULL takes the given one", true, std::nullopt, "2030-01-01T00:00:00+00:00",
         "2030-01-01T00:00:00+00:00"},
        {"no row: inserted as given", false, std::nullopt, "2030-01-01T00:00:00+00:00", "2030-01-01T00:00:00+00:00"},
        {"no row and none given", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the row left by the previous case has to go first.
        s.exec("DELETE FROM ibt_settings");
        if (c.row_exists) {
            settings_row("ibt_settings", {{"telemetry_path", "/old"},
                                          {"installed_at", c.stored ? Cell(*c.stored) : Cell(nullptr)},
                                          {"created_at", "2024-01-01T00:00:00+00:00"}});
        }
        const IbtSettings saved{false, true, std::nullopt, true, c.given, true};
        auto result = save_ibt_settings(s.db(), saved, s.clock);
        ASSERT_TRUE(result) << result.error().text();

        auto loaded = load_ibt_settings(s.db(), s.clock);
        ASSERT_TRUE(loaded);
        IbtSettings expected = saved;
        expected.installed_at = c.expected;
        EXPECT_EQ(*loaded, expected);  // the folder absent cleared "/old"
        // Saving over a row keeps its created_at and moves updated_at to the clock's time, giving
        // "2024-… 2025-…" here. An inserted row gets the clock's time in both columns. The clock
        // is not advanced in this test, so the constant applies to each case.
        EXPECT_EQ(s.value<std::string>("SELECT created_at || ' ' || updated_at FROM ibt_settings"),
                  (c.row_exists ? std::string("2024-01-01T00:00:00+00:00") : std::string(kClockStart)) + " " +
                      std::string(kClockStart));
    }
}

TEST(FileSettingsJson, HasTheKeysInOrderAndReadsBack) {
    // The folder holds a backslash and a quote, so both the writer's escaping and the parser's
    // unescaping are put to the test. The absent time is written as null instead of being left
    // out, and must read back as absent.
    const TelemetryFileSettings settings{true, false, "C:\\tele\"m", false, std::nullopt, true};
    const std::string text = core::write_json(to_json(settings));
    EXPECT_EQ(text, R"({"autoProcessNewFiles":true,"autoSyncAfterProcess":false,"telemetryPath":"C:\\tele\"m",)"
                    R"("hasSeenFileList":false,"installedAt":null,"autoSyncPaused":true})");
    auto back = ibt_settings_from_json(*core::parse_strict(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, settings);
}

TEST(FileSettingsJson, ReadingRequiresTheFlagsOnly) {
    // An empty error means that reading must succeed. The json pointers refer to the strings built
    // below, which have to outlive the case list.
    struct Case {
        const char* name;
        const char* json;
        std::optional<core::JsonErrorKind> error;
    };
    // Holds three of the four required flags. Each variant adds autoSyncPaused in its own way or,
    // for the missing-flag case, leaves it out.
    constexpr const char* kFlags = R"("autoProcessNewFiles":true,"autoSyncAfterProcess":true,"hasSeenFileList":true)";
    const std::string minimal = std::string("{") + kFlags + R"(,"autoSyncPaused":false})";
    const std::string with_extra = std::string("{") + kFlags + R"(,"autoSyncPaused":false,"theme":"dark"})";
    const std::string missing_flag = std::string("{") + kFlags + "}";
    const std::string flag_null = std::string("{") + kFlags + R"(,"autoSyncPaused":null})";
    const std::string path_number = std::string("{") + kFlags + R"(,"autoSyncPaused":false,"telemetryPath":1})";
    const std::vector<Case> cases = {
        {"texts may be left out", minimal.c_str(), std::nullopt},
        {"unknown keys are ignored", with_extra.c_str(), std::nullopt},
        {"a missing flag", missing_flag.c_str(), core::JsonErrorKind::MissingField},
        {"a null flag", flag_null.c_str(), core::JsonErrorKind::InvalidType},
        {"a folder that is not text", path_number.c_str(), core::JsonErrorKind::InvalidType},
        {"not an object", "[true,true,null,true,null,false]", core::JsonErrorKind::InvalidType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = core::parse_strict(c.json);
        // Each text is valid JSON, so the errors expected below come from the conversion and not
        // from the parser. That includes the array, which carries the values without their keys.
        ASSERT_TRUE(value);
        // The list compiles only because both readers have the same function type, so they also
        // return the same settings type.
        for (auto read : {&ibt_settings_from_json, &lmu_settings_from_json}) {
            auto settings = read(*value);
            if (c.error) {
                ASSERT_FALSE(settings);
                EXPECT_EQ(settings.error().kind, *c.error) << settings.error().message;
            } else {
                ASSERT_TRUE(settings) << settings.error().message;
                EXPECT_EQ(*settings, (TelemetryFileSettings{true, true, std::nullopt, true, std::nullopt, false}));
            }
        }
    }
}

}  // namespace
}  // namespace zv::storage
