// The integer PRAGMA reader behind a side store's free-space figure.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "seeded_database.hpp"
#include "storage/internal/pragma.hpp"
#include "support/temp_dir.hpp"

namespace zv::storage {
namespace {

using testing::SeededDatabase;

TEST(PragmaTest, IntegerPragmasAndFreeSpace) {
    SeededDatabase db;
    const auto page_size = read_pragma_integer(db.db(), "page_size");
    ASSERT_TRUE(page_size.has_value());
    EXPECT_GT(*page_size, 0);
    EXPECT_EQ(read_pragma_integer(db.db(), "encoding"), std::nullopt);        // text, not an integer
    EXPECT_EQ(read_pragma_integer(db.db(), "no_such_pragma"), std::nullopt);  // yields no row
    EXPECT_EQ(read_pragma_integer(db.db(), "page_size; DROP TABLE sessions"), std::nullopt);
    EXPECT_EQ(read_pragma_integer(db.db(), ""), std::nullopt);

    db.exec("CREATE TABLE filler(x BLOB)");
    // The recursive query counts to 64, so this stores 64 blobs of 4096 bytes, 262144 in all.
    // Dropping the table then leaves whole pages on the free list, which is what freelist_count
    // reports.
    db.exec("INSERT INTO filler SELECT zeroblob(4096) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i+1 FROM n WHERE i<64) SELECT i FROM n)");
    db.exec("DROP TABLE filler");
    const auto free_pages = read_pragma_integer(db.db(), "freelist_count");
    ASSERT_TRUE(free_pages.has_value());
    EXPECT_GT(*free_pages, 0);
    EXPECT_EQ(free_page_bytes(db.db()), *free_pages * *page_size);
}

TEST(PragmaTest, FreeSpaceIsZeroWithoutFreePagesOrWhenUnreadable) {
    SeededDatabase db;
    // VACUUM rebuilds the database without free pages, so the zero does not depend on what seeding
    // left behind.
    db.exec("VACUUM");
    EXPECT_EQ(free_page_bytes(db.db()), 0);

    // Not a database: the free list cannot be read, so nothing counts as free.
    const test::TempDir dir;
    const auto path = dir.write("not-a-database.sqlite", std::string(8192, 'x'));
    auto other = Connection::open(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(other);
    EXPECT_EQ(read_pragma_integer(*other, "freelist_count"), std::nullopt);
    EXPECT_EQ(free_page_bytes(*other), 0);
}

}  // namespace
}  // namespace zv::storage
