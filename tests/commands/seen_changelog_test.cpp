// The changelog marker: which texts are versions, their order, and the two
// commands on a migrated database, including stored values that are not a
// version or cannot be opened.

#include "commands/system/seen_changelog.hpp"

#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::commands {
namespace {

// Checks the version rules behind the marker first, then the two commands that read and record it.
// A version has one to four numeric parts that each fit 64 bits, at most 64 bytes in all, and an
// optional suffix after '-' or '+' that is checked but not kept. Order is by number, with absent
// parts counting as 0, so "1.2" equals "1.2.0" and 11 beats 9. The command tests rely on both
// rules: an equal or lower version leaves the marker as it is, and a stored text that does not
// parse counts as no marker.
TEST(SeenChangelogVersion, WhichTextsAreVersions) {
    // All zeros after the dot, so the part's value is 0 and cannot overflow. Adding one more zero
    // makes 65 bytes and is refused for its length alone.
    const std::string longest = "1." + std::string(62, '0');  // 64 bytes
    for (const std::string& valid : {std::string("1.2.3.4"), std::string("1.2.3-rc.1"), std::string("0001.2"),
                                     std::string("7"), std::string("1.2+build.7-x"), std::string("1.2-rc-"), std::string("18446744073709551615"),
                                     longest}) {
        EXPECT_TRUE(parse_seen_version(valid)) << valid;
    }
    for (const std::string& refused :
         {std::string("v1.5.11"), std::string("1..2"), std::string("1.2.3.4.5"), std::string(""), longest + "0",
          std::string("1.2-"), std::string("1.2+build_7"), std::string("1.2-rc 1"), std::string("1.2."),
          std::string(".1"), std::string("18446744073709551616"), std::string("1.2-beta+7"), std::string(" 1.2")}) {
        EXPECT_FALSE(parse_seen_version(refused)) << refused;
    }
    EXPECT_EQ(parse_seen_version("1.2.0-beta.2"), (std::vector<std::uint64_t>{1, 2, 0}));
    // Dereferences both parses, so it may be given only texts that are valid versions.
    const auto order = [](std::string_view a, std::string_view b) {
        return compare_seen_versions(*parse_seen_version(a), *parse_seen_version(b));
    };
    EXPECT_EQ(order("1.5.11", "1.5.9"), std::strong_ordering::greater);
    EXPECT_EQ(order("1.2", "1.2.0"), std::strong_ordering::equal);
    EXPECT_EQ(order("1.2.0-beta", "1.2.0"), std::strong_ordering::equal);
    EXPECT_EQ(order("1.2", "1.2.0.1"), std::strong_ordering::less);
}

// Gives the commands a migrated database and a fixed machine id. Stored values can be planted
// behind their back, either sealed properly or as raw bytes.
class SeenChangelogCommands : public ::testing::Test {
protected:
    template <class T>
    T run(core::async::Task<T> task) {
        // The command runs on the runtime's worker while the test thread waits on the future, so
        // the test must not hold the database lock when it calls this.
        auto future = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
        EXPECT_EQ(future.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
        return future.get();
    }
    CommandReply get() { return run(get_seen_changelog_version(db_, machine_)); }
    CommandReply record(std::string version) {
        return run(record_seen_changelog_version(db_, std::move(version), machine_));
    }
    void store_raw(const std::vector<std::uint8_t>& bytes) {
        auto lock = db_.lock();
        // Names no columns, so it fits only a table of exactly four. OR REPLACE is needed because
        // an earlier case may have left a value under this key.
        ASSERT_TRUE(lock->execute("INSERT OR REPLACE INTO engineer_settings VALUES (?1, ?2, 'c', 'u')",
                                  kSeenChangelogVersionKey, storage::Blob(bytes)));
    }
    void store_sealed(std::string_view text) {
        auto lock = db_.lock();
        // Sealed with the fixture's own machine id, so the value opens correctly and only its text
        // can be at fault.
        ASSERT_TRUE(storage::write_encrypted_setting(*lock, kSeenChangelogVersionKey, text, machine_));
    }

    test::TempDir dir_;
    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 1, .blocking_threads = 1}};
    // Declared after dir_, so the folder exists when the database is opened in it and the database
    // is destroyed first.
    storage::LocalDatabase db_ = sync::testing::migrated_database(dir_.path());
    storage::MachineIdSource machine_ = [] { return std::expected<std::string, std::string>("machine-a"); };
};

TEST_F(SeenChangelogCommands, TheMarkerOnlyMovesForward) {
    EXPECT_EQ(get(), CommandReply("null"));
    EXPECT_EQ(record("1.5.9"), CommandReply(R"("1.5.9")")) << "the first version is written as given";
    EXPECT_EQ(record("1.5.11"), CommandReply(R"("1.5.11")"));
    // A lower version is no error: the reply is the marker that stays in force.
    EXPECT_EQ(record("1.5.9"), CommandReply(R"("1.5.11")"));
    // Parses to 1, 5, 11, 0, which equals 1, 5, 11, so the spelling stored first is kept.
    EXPECT_EQ(record("1.5.11.0-rc.1"), CommandReply(R"("1.5.11")")) << "equal, written differently";
    EXPECT_EQ(get(), CommandReply(R"("1.5.11")"));
    EXPECT_EQ(record("v1.6"), std::unexpected(std::string("Not a version")));
    EXPECT_EQ(get(), CommandReply(R"("1.5.11")"));
}

// A stored value the marker cannot use counts as none: read as null and
// replaced by the next valid version, whatever it is.
TEST_F(SeenChangelogCommands, AStoredValueThatIsNoVersionIsNoMarker) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a text that is no version", [this] { store_sealed("latest"); }},
        {"a version too long", [this] { store_sealed("9." + std::string(70, '9')); }},
        {"bytes sealed on another machine",
         [this] {
             // 99.0 is far above the 0.1 recorded afterwards. If the value sealed for the other
             // machine were readable, the marker would stay at 99.0.
             auto lock = db_.lock();
             const storage::MachineIdSource other = [] { return std::expected<std::string, std::string>("machine-b"); };
             ASSERT_TRUE(storage::write_encrypted_setting(*lock, kSeenChangelogVersionKey, "99.0", other));
         }},
        {"bytes too short to be sealed", [this] { store_raw({1, 2, 3}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one database, so each plant overwrites the "0.1" that the case before it
        // left.
        c.plant();
        EXPECT_EQ(get(), CommandReply("null"));
        EXPECT_EQ(record("0.1"), CommandReply(R"("0.1")"));
        EXPECT_EQ(get(), CommandReply(R"("0.1")"));
    }
}

}  // namespace
}  // namespace zv::commands
