// The connection layer that every storage operation goes through.

#include "storage/connection.hpp"
#include "storage/local_database.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace zv::storage {
namespace {

using testing::plain_connection;
using testing::TempDir;

// Checks how a connection creates files, caches statements, binds and reads values and ends
// transactions, then how one connection is shared under a lock. The fixture gives a test a
// temporary folder and a connection to a database in it, and SetUp adds the table t that its tests
// fill. dir is declared before db, so db is destroyed first. The file-mode test does without the
// fixture and opens its own connections under a umask it has set.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size REAL, data BLOB)"));
    }
    TempDir dir;
    Connection db = plain_connection(dir / "test.db");
};

// A database the connection creates is its owner's alone whatever the umask,
// and so are the side files SQLite makes beside it; a file that was already
// there keeps the mode it had.
TEST(ConnectionFiles, ANewDatabaseAndItsSideFilesAreOwnerOnly) {
    TempDir dir;
    // Under 022 a file created with SQLite's usual 0644 keeps that mode, so the 0600 found below
    // cannot come from the umask.
    const mode_t umask_before = ::umask(022);
    const auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
    };
    {
        auto wal = Connection::open(dir / "wal.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(wal);
        ASSERT_TRUE(wal->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (x)"));
        // The -wal and -shm files are looked at while the connection is open, since SQLite
        // normally removes them when the last connection closes.
        for (const char* name : {"wal.db", "wal.db-wal", "wal.db-shm"}) EXPECT_EQ(mode(dir / name), 0600u) << name;

        auto journal = Connection::open(dir / "journal.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(journal);
        // The rollback journal exists while a write transaction is open, so its mode is read
        // between the INSERT and the COMMIT.
        ASSERT_TRUE(journal->execute_batch("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
        EXPECT_EQ(mode(dir / "journal.db-journal"), 0600u);
        ASSERT_TRUE(journal->execute_batch("COMMIT"));
    }
    const auto shared = dir / "shared.db";
    ASSERT_TRUE(Connection::open(shared, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // The connection above was a temporary and is already closed. Owner read and write plus group
    // read is 0400 + 0200 + 0040 = 0640, and opening again with the create flag must not tighten
    // it to 0600.
    std::filesystem::permissions(shared, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    ASSERT_TRUE(Connection::open(shared, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_EQ(mode(shared), 0640u);
    ::umask(umask_before);
}

TEST_F(ConnectionTest, StatementsAreReusedAndTheCacheKeepsTheSixteenLatest) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(db.query_value<std::int64_t>("SELECT 1"), 1);
    EXPECT_EQ(db.cached_statements(), 1u);
    // The same text in use twice at once gets a second statement; both return.
    {
        auto outer = db.prepare("SELECT 2");
        auto inner = db.prepare("SELECT 2");
        ASSERT_TRUE(outer && inner);
        EXPECT_EQ(outer->step(), true);
        EXPECT_EQ(inner->step(), true);
    }
    // One statement for SELECT 1 plus the two for SELECT 2, which went back to the cache when the
    // block ended: 1 + 2 = 3.
    EXPECT_EQ(db.cached_statements(), 3u);
    // Forty different texts are more than the cache holds, so the count stops at the capacity
    // instead of growing further.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(db.query_value<std::int64_t>("SELECT " + std::to_string(i)));
    EXPECT_EQ(db.cached_statements(), Connection::kStatementCacheCapacity);
    EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
}

TEST_F(ConnectionTest, ValuesAreBoundVerbatimAndReadStrictly) {
    const std::string hostile = "x'); DROP TABLE t; --";
    const std::uint8_t bytes[] = {0, 1, 2, 0xff};
    ASSERT_EQ(db.execute("INSERT INTO t (id, name, size, data) VALUES (?1, ?2, ?3, ?4)", 1, hostile, 2.5, Blob(bytes)), 1);
    // The empty optional is bound as NULL and the empty Blob as a zero-length blob, which reads
    // back below as an empty vector.
    ASSERT_EQ(db.execute("INSERT INTO t (id, name, size, data) VALUES (?1, ?2, ?3, ?4)", 2, std::optional<std::string>{},
                         std::int64_t{3}, Blob{}),
              1);
    EXPECT_EQ(db.query_value<std::string>("SELECT name FROM t WHERE id = ?1", 1), hostile);
    EXPECT_EQ(db.query_value<std::vector<std::uint8_t>>("SELECT data FROM t WHERE id = 1"),
              std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_EQ(db.query_value<std::vector<std::uint8_t>>("SELECT data FROM t WHERE id = 2"), std::vector<std::uint8_t>{});
    EXPECT_EQ(db.query_value<double>("SELECT size FROM t WHERE id = 2"), 3.0);  // an INTEGER reads as a double
    EXPECT_EQ(db.query_value<std::optional<std::string>>("SELECT name FROM t WHERE id = 2"), std::nullopt);

    auto kind = [](const auto& result) { return result.error().other_error()->kind; };
    EXPECT_EQ(kind(db.query_value<std::int64_t>("SELECT name FROM t WHERE id = 1")), OtherErrorKind::wrong_column_type);
    EXPECT_EQ(kind(db.query_value<std::string>("SELECT name FROM t WHERE id = 2")), OtherErrorKind::wrong_column_type);
    // 256 is one past the largest uint8_t, 255, and is refused rather than cut to 0; -128 is the
    // smallest int8_t and still passes.
    EXPECT_EQ(kind(db.query_value<std::uint8_t>("SELECT 256")), OtherErrorKind::out_of_range);
    EXPECT_EQ(db.query_value<std::int8_t>("SELECT -128"), -128);
    EXPECT_EQ(kind(db.query_value<std::int64_t>("SELECT id FROM t WHERE id = 99")), OtherErrorKind::no_row);
    EXPECT_EQ(db.query_optional<std::int64_t>("SELECT id FROM t WHERE id = 99").value(), std::nullopt);
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
    {
        auto tx = Transaction::begin(db, Transaction::Mode::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
    }
    // Leaving the block destroyed tx without a commit; autocommit being on again shows that its
    // transaction has ended.
    EXPECT_TRUE(db.in_autocommit());
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 1);

    auto error = db.execute("INSERT INTO t (id) VALUES (2)");
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation));
    // 1555 is the primary code 19 with the detail 6 in the next byte: 19 + 6 * 256.
    EXPECT_EQ(error.error().sqlite_failure()->extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_EQ(error.error().text(), "UNIQUE constraint failed: t.id");
}

// A read's watchdog may interrupt the connection just as an abandoned
// transaction rolls back; the transaction must still end.
TEST_F(ConnectionTest, AnInterruptedRollbackStillEndsTheTransaction) {
    {
        auto tx = Transaction::begin(db, Transaction::Mode::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
        static int interrupts_left = 0;
        interrupts_left = 1;
        // SQLite calls this about once per virtual machine instruction, and a nonzero result
        // interrupts the running statement. The counter gives 1 once and then 0, so the rollback
        // at the end of the block is interrupted a single time.
        sqlite3_progress_handler(
            db.handle(), 1, [](void*) { return interrupts_left > 0 ? interrupts_left-- : 0; }, nullptr);
    }
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(db.in_autocommit());
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
    EXPECT_TRUE(Transaction::begin(db));
}

TEST_F(ConnectionTest, SharedDatabaseIsTakenInTurnByThreadsAndCoroutines) {
    LocalDatabase shared(std::move(db));
    asio::io_context io;
    std::optional<LocalDatabase::Lock> held = shared.lock();
    asio::co_spawn(
        io,
        [shared]() -> asio::awaitable<void> {
            auto lock = co_await shared.lock_async();
            (void)lock->execute("INSERT INTO t (name) VALUES ('coroutine')");
        },
        asio::detached);
    // Runs the coroutine until it waits for the lock, so it is known to be queued.
    io.poll();
    ASSERT_TRUE((*held)->execute("INSERT INTO t (name) VALUES ('thread')"));
    // Releasing the lock lets the queued coroutine take it; its insert therefore comes after the
    // thread's and gets the higher id.
    held.reset();
    // poll may have left the context stopped, and run would then return at once.
    io.restart();
    io.run();
    EXPECT_EQ(shared.lock()->query_value<std::string>("SELECT group_concat(name, ',') FROM (SELECT name FROM t ORDER BY id)"),
              "thread,coroutine");
}

}  // namespace
}  // namespace zv::storage
