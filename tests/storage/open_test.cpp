// Opening zarnel.db: a new or older file, files the program must refuse,
// files held by another process, the retry loop and the read-only repair.

#include "storage/internal/migrations.hpp"
#include "storage/open.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_verify.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>
#include <atomic>

namespace zv::storage {
namespace {

using testing::Child;
using test::LogCapture;
using testing::plain_connection;
using testing::TempDir;

// Time that moves only when the code under test sleeps or a test says so.
class StepClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override { return now_; }
    core::WallTime wall_now() const override { return core::WallTime{}; }
    // A wait costs no real time. It moves now_ up to the deadline, leaves it alone when the
    // deadline has already passed, and ignores the stop token. on_sleep runs after the time has
    // moved, with the number of this sleep counted from 1, so a test can change the world between
    // two attempts.
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token) override {
        if (deadline > now_) now_ = deadline;
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
        return core::WaitOutcome::reached;
    }
    // Passes time without counting a sleep. The scripted attempts use it to stand for time spent
    // inside an attempt.
    void advance(std::chrono::milliseconds d) { now_ += d; }

    int sleeps = 0;
    std::function<void(int)> on_sleep;

private:
    // Starts at the zero time point, so the time elapsed in a test is monotonic_now() minus a
    // default MonotonicTime.
    core::MonotonicTime now_{};
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A child that holds `path` open for writing under the program name `name`
// until released, then runs `on_release` before it closes the file.
std::unique_ptr<Child> hold_open(const std::filesystem::path& path, std::function<void(int fd)> on_release = {},
                                 std::string name = "zv-holder") {
    // The body captures copies, so it does not depend on how long the arguments of hold_open live.
    auto child = std::make_unique<Child>([path, on_release, name](Child& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        ::prctl(PR_SET_NAME, name.c_str());
        // Signalled after the open and the rename, so a parent that has seen it can look for the
        // holder and its name without a race.
        self.signal_ready();
        self.wait_for_release();
        // The descriptor is still open here, so a callback can change the file as its last act
        // while the file still counts as held.
        if (on_release) on_release(fd);
        ::close(fd);
        return 0;
    });
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to hand back the child.
    EXPECT_TRUE(child->await_ready());
    return child;
}

TEST(OpenDatabase, NewFileIsCreatedMigratedAndConfigured) {
    TempDir dir;
    auto db = open_database_with_retry(dir / "zarnel.db");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->query_value<std::string>("PRAGMA journal_mode"), "wal");
    // SQLite keeps this setting per connection and not in the file, so it has to be set at each
    // open. The WAL mode above is stored in the file.
    EXPECT_EQ(db->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(db->query_value<std::int64_t>("PRAGMA recursive_triggers"), 0);
    EXPECT_EQ(db->query_value<std::int64_t>("PRAGMA user_version"), kLatestSchemaVersion);
    auto listing = schema_shape_listing(*db);
    ASSERT_TRUE(listing);
    // Compares the shape of the migrated schema with a fixed digest. A schema change that leaves
    // the constant as it was fails here.
    EXPECT_EQ(schema_shape_digest(*listing), kCanonicalShapeDigest);
    // Deferred unless a writer asks for more.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    // BEGIN alone switches autocommit off, before any lock is taken, so this proves that a
    // transaction is open and not which kind it is.
    EXPECT_FALSE(db->in_autocommit());
}

TEST(OpenDatabase, MissingFolderFailsAtOnceWithADiagnosis) {
    TempDir dir;
    // The parent folder does not exist, so SQLite cannot create the file there.
    const auto path = dir / "absent" / "zarnel.db";
    StepClock clock;
    auto failed = open_database_with_retry(path, {&clock});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is_sqlite_kind(SqliteErrorKind::CannotOpen));
    EXPECT_EQ(failed.error().sqlite_failure()->extended_code, SQLITE_CANTOPEN);
    EXPECT_EQ(clock.sleeps, 0);  // nothing holds the file: no retry
    // The text is compared whole, so a change to the wording, the order or the spelling of a field
    // breaks this test. The two numbers are ENOENT (2) and SQLITE_CANTOPEN (14).
    EXPECT_EQ(failed.error().text(),
              "unable to open database file [step=open attempt=first db=" + path.string() +
                  " file=missing dir_write=denied(kind=NotFound os_error=2) rw_open=db:absent,wal:absent,shm:absent "
                  "sqlite=CannotOpen extended_code=14]");
}

TEST(OpenDatabase, FilesItCannotUseAreRefusedUnchanged) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string_view step;
        std::string_view sqlite;
        bool newer_schema;
    };
    const Case cases[] = {
        {"newer schema",
         [](const std::filesystem::path& p) {
             // The tables are really those of the latest version and just the number is raised by
             // one, so the version alone makes this file newer.
             auto c = plain_connection(p);
             ASSERT_TRUE(migrate_schema_to(c, kLatestSchemaVersion));
             testing::set_user_version(c, kLatestSchemaVersion + 1);
         },
         "step=version_check(read-only)", "", true},
        {"foreign file",
         [](const std::filesystem::path& p) { write_file(p, std::string(4096, 'z') + "not a database"); },
         "step=version_check(read-only)", "sqlite=NotADatabase extended_code=26", false},
        // Another program's SQLite files, in its own journal mode, that carry a user_version.
        {"another program's database at a version of ours",
         [](const std::filesystem::path& p) {
             auto c = plain_connection(p);
             ASSERT_TRUE(c.execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                         "INSERT INTO notes (body) VALUES ('keep me'); PRAGMA user_version = 7;"));
         },
         "Not a Vodeviv database: it claims schema version 7 but has none of that version's tables.", "", false},
        {"another program's database at a version above ours",
         [](const std::filesystem::path& p) {
             // The number is far above ours, yet newer_schema is expected to stay false: that flag
             // is for a file with our tables from a later version, not for any high number.
             auto c = plain_connection(p);
             ASSERT_TRUE(c.execute_batch("CREATE TABLE sessions_v2 (id TEXT); PRAGMA user_version = 4000;"));
         },
         "Not a Vodeviv database: it claims schema version 4000", "", false},
        // A table that appears only at a later version of ours does not make the file ours.
        {"another program's database with a table of a later version",
         [](const std::filesystem::path& p) {
             // The file claims version 2 and holds a table that this version does not have, so the
             // check has to compare with the tables of the claimed version and not with the latest
             // set.
             auto c = plain_connection(p);
             ASSERT_TRUE(c.execute_batch("CREATE TABLE race_lists (id TEXT); PRAGMA user_version = 2;"));
         },
         "Not a Vodeviv database: it claims schema version 2", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "zarnel.db";
        c.make(path);
        // Taken after make has returned and its connection is gone, so later differences come from
        // the open under test.
        const auto before = testing::file_bytes(path);
        // Takes the folder and finds the database file in it by itself. The path in the error
        // shows which file it chose.
        auto failed = open_local_database(dir.path());
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().database_path, path);
        EXPECT_EQ(failed.error().newer_schema, c.newer_schema) << c.what;
        const auto text = failed.error().text();
        EXPECT_TRUE(contains(text, c.step)) << text;
        EXPECT_TRUE(contains(text, c.sqlite)) << text;
        EXPECT_TRUE(contains(text, "rw_open=db:ok,wal:absent,shm:absent")) << text;
        // Compared whole (header, journal mode, pages); a mismatch is reported without the bytes.
        EXPECT_TRUE(testing::file_bytes(path) == before) << c.what;
        // A log file left here would mean that the refused open had begun to work in WAL mode on a
        // file that is not ours to change.
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal")) << c.what;
    }
}

// A file whose pages are damaged or missing ends in an error, not a crash
// and not a half-migrated file.
TEST(OpenDatabase, CorruptAndTruncatedFilesEndInAnError) {
    for (const bool truncate : {false, true}) {
        TempDir dir;
        const auto path = dir / "zarnel.db";
        {
            // The inner scope closes the connection before the file is damaged from outside.
            auto c = plain_connection(path);
            // An older version than the latest, so the open has migrations to run and could leave
            // the file half done.
            ASSERT_TRUE(migrate_schema_to(c, 20));
            // Each of the 400 laps carries a summary of 500 characters, about 200,000 bytes in
            // all. With pages of 4096 bytes that fills some fifty pages, so cutting the file in
            // half removes pages that hold data.
            ASSERT_TRUE(c.execute_batch(
                "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) "
                "VALUES ('s1', 'T', 'C', 'P', 'x', 'x');"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
                "SELECT 'l' || i, 's1', i, 90000, printf('%.500c', 'x'), '[]', 'x' FROM n;"));
        }
        const auto size = std::filesystem::file_size(path);
        if (truncate) {
            // The first page survives the cut, and its header still records the full page count,
            // which no longer fits the size of the file.
            std::filesystem::resize_file(path, size / 2);
        } else {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            // The first 100 bytes are the SQLite file header and stay intact, so the file still
            // passes as a database. The garbage fills the rest of a 4096-byte page: 100 + 3996 =
            // 4096.
            f.seekp(100);  // the schema page after the header
            const std::string garbage(3996, '\xA5');
            f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
        auto failed = open_database_with_retry(path);
        ASSERT_FALSE(failed) << (truncate ? "truncated" : "corrupt");
        EXPECT_TRUE(failed.error().is_sqlite_kind(SqliteErrorKind::DatabaseCorrupt)) << failed.error().text();
        // No step committed: the version in the header (bytes 60-63) is still 20.
        const auto header = testing::file_bytes(path).substr(60, 4);
        // SQLite stores the version big-endian, so 20 is 00 00 00 14 in hex. The explicit length
        // of 4 is needed because the string would otherwise end at the first zero byte.
        EXPECT_EQ(header, std::string("\0\0\0\x14", 4));
    }
}

TEST(OpenDatabase, FileHeldByAnotherProcessIsNamedInTheDiagnosis) {
    TempDir dir;
    const auto path = dir / "zarnel.db";
    write_file(path, std::string(4096, 'z'));
    auto holder = hold_open(path);

    // The holder has the file open for writing and takes no lock on it. That alone must be enough
    // for the verdict held.
    const auto probes = probe_side_files(path);
    EXPECT_EQ(probes.db.kind, FileProbe::Kind::os_error);
    EXPECT_EQ(classify_probes(probes), ProbeVerdict::held);
    EXPECT_EQ(find_file_holders(path), std::vector<std::string>{"zv-holder"});

    // The open keeps retrying while the file is held, inside its budget.
    StepClock clock;
    // The step clock makes the retries cost no real time. The holder is not released until later,
    // so each attempt meets the same held file.
    auto failed = open_database_with_retry(path, {&clock});
    ASSERT_FALSE(failed);
    const auto text = failed.error().text();
    EXPECT_EQ(clock.sleeps, 8);
    EXPECT_TRUE(contains(text, "attempt=lock-retry-8")) << text;
    // The probe of the database file prints its error number, here EBUSY, where a successful probe
    // prints ok. The holder names follow the three probes.
    EXPECT_TRUE(contains(text, "rw_open=db:" + std::to_string(EBUSY) + ",wal:absent,shm:absent holders=[zv-holder]"))
        << text;
    holder->release();
    // Waits for the child to exit, so its descriptor is gone before the file is probed again.
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(classify_probes(probe_side_files(path)), ProbeVerdict::clear);
    EXPECT_TRUE(find_file_holders(path).empty());
}

TEST(OpenDatabase, HolderListIsCleanSortedShortAndLeavesUsOut) {
    TempDir dir;
    const auto path = dir / "zarnel.db";
    write_file(path, "");
    std::vector<std::unique_ptr<Child>> holders;
    // The first name has outer spaces, a comma, a bracket and a bell character, which would garble
    // the comma-separated list in brackets of the diagnosis. The others start in falling order, so
    // the order of opening cannot pass for sorting. All fit the 15 characters that Linux keeps of
    // a process name.
    for (const char* name : {" x,y]\az ", "zv-h4", "zv-h3", "zv-h2", "zv-h1", "zv-h0"}) {
        holders.push_back(hold_open(path, {}, name));
    }
    // This process has the file open as well while the list is taken, and must not be listed as a
    // holder.
    const int own = ::open(path.c_str(), O_RDWR);
    // Six holders give five names. The first is cleaned to xyz, and zv-h4, the last in sorted
    // order, is dropped although its child was started early.
    EXPECT_EQ(find_file_holders(path), (std::vector<std::string>{"xyz", "zv-h0", "zv-h1", "zv-h2", "zv-h3"}));
    ::close(own);
}

TEST(OpenDatabase, FileReleasedByItsHolderOpensOnARetry) {
    TempDir dir;
    const auto path = dir / "zarnel.db";
    // Content that is not a database, so an attempt cannot succeed until the holder has emptied
    // the file.
    write_file(path, std::string(4096, 'z'));
    // The holder leaves the file empty (a new database) when it lets go.
    auto holder = hold_open(path, [](int fd) { (void)!::ftruncate(fd, 0); });

    StepClock clock;
    // The first sleep changes nothing, so retry 1 still fails. During the second the holder
    // truncates the file and exits, and wait() returns before the sleep does, so retry 2 is sure
    // to find an empty file that is free.
    clock.on_sleep = [&holder](int sleep) {
        if (sleep == 2) {
            holder->release();
            holder->wait();
        }
    };
    LogCapture log;
    auto opened = open_database_with_retry(path, {&clock});
    ASSERT_TRUE(opened) << opened.error().text();
    // The 1500 ms are the sum of the first two delays on the step clock, since the attempts
    // themselves do not move it.
    EXPECT_TRUE(contains(log.text(), "Database was held by another program; it opened on retry 2 after 1500 ms"))
        << log.text();
}

// SQLite's own lock held by another process is waited out by the busy timeout.
TEST(OpenDatabase, BriefSqliteLockOfAnotherProcessIsWaitedOut) {
    TempDir dir;
    const auto path = dir / "zarnel.db";
    { auto c = plain_connection(path); ASSERT_TRUE(migrate_schema_to(c, 3)); }
    Child holder([&path](Child& self) {
        auto c = plain_connection(path);
        // Ready is signalled after the lock has been taken, so the parent cannot open the file
        // before the lock is there.
        if (!c.execute_batch("BEGIN EXCLUSIVE")) return 2;
        self.signal_ready();
        ::usleep(300'000);
        // The exit status tells the steps apart: 2 when the lock was not obtained, 3 when the
        // commit failed after the pause of 300 ms.
        return c.execute_batch("COMMIT") ? 0 : 3;
    });
    ASSERT_TRUE(holder.await_ready());
    // Runs without the step clock, because the holder lets go after real time and SQLite's busy
    // timeout waits in real time too.
    auto opened = open_database_with_retry(path);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(holder.wait(), 0);
}

// As root the kernel ignores a missing write permission, so the file is
// opened by an unprivileged child.
TEST(OpenDatabase, ReadOnlyFileIsRefusedAndKeepsItsMode) {
    TempDir dir;
    const auto path = dir / "zarnel.db";
    { auto c = plain_connection(path); ASSERT_TRUE(migrate_schema_to(c, 30)); }
    constexpr uid_t unprivileged = 65534;
    if (::geteuid() == 0) {
        // The child gets the folder as well as the file, so the mode of the file is what stands in
        // its way and not the folder.
        ASSERT_EQ(::chown(dir.path().c_str(), unprivileged, unprivileged), 0);
        ASSERT_EQ(::chown(path.c_str(), unprivileged, unprivileged), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    Child child([&path](Child&) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. Without root at the start both calls are skipped.
        if (::geteuid() == 0 && (::setgid(unprivileged) != 0 || ::setuid(unprivileged) != 0)) return 10;
        StepClock clock;
        auto opened = open_database_with_retry(path, {&clock});
        // Each check has its own exit status from 10 to 16, which is how the child tells the
        // parent's single assertion which one failed.
        if (opened) return 11;
        const auto text = opened.error().text();
        if (!opened.error().is_sqlite_kind(SqliteErrorKind::ReadOnly)) return 12;
        // SQLite itself falls back to a read-only connection when a file is write-protected, so
        // the open succeeds at first and the code has to notice and refuse it.
        if (!contains(text, "SQLite opened the database read-only [step=open(read-only fallback) attempt=first")) return 13;
        if (!contains(text, "readonly=true") || !contains(text, "owner=user elevated=false")) return 14;
        if (!contains(text, "rw_open=db:" + std::to_string(EACCES))) return 15;
        return clock.sleeps == 0 ? 0 : 16;  // access denied is not worth waiting for
    });
    EXPECT_EQ(child.wait(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits, so an added
    // write bit would show.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    auto c = plain_connection(path);
    EXPECT_EQ(c.query_value<std::int64_t>("PRAGMA user_version"), 30);  // not migrated either
}

// ---- the retry loop's decisions, with scripted attempts ----

struct Script {
    // Drives the retry loop without touching a file: outcome plays the open, probes plays the look
    // at the side files, and clock plays the waiting. Set outcome before run(), since calling an
    // empty std::function throws.
    StepClock clock;
    std::vector<std::string> attempts;
    std::function<Result<Connection>(const OpenAttempt&)> outcome;
    SideFileProbes probes;

    Result<Connection> run() {
        // The hooks point back to this Script, which must outlive them. They are local to run(),
        // so they end first.
        detail::OpenRetryHooks hooks{
            [this](OpenAttempt a) {
                // The label is recorded before the outcome is asked for, so failed attempts are
                // listed too.
                attempts.push_back(a.label());
                return outcome(a);
            },
            [this] { return probes; },
        };
        return detail::open_with_retry(clock, hooks);
    }
};

Result<Connection> failure(int code) { return std::unexpected(DatabaseError::sqlite(code, std::nullopt)); }

TEST(OpenRetry, RetriesOnlyWhatAnotherProgramMayBeHoldingWithinTheBudget) {
    const FileProbe opened{FileProbe::Kind::opened, 0};
    const FileProbe absent{FileProbe::Kind::absent, 0};
    const FileProbe held{FileProbe::Kind::os_error, EBUSY};
    struct Case {
        const char* what;
        SideFileProbes probes;
        int code;
        // Clock time that each attempt uses up before it fails.
        std::chrono::milliseconds attempt_takes;
        // Counts the first attempt as well, so eight retries make 9 and no retry makes 1.
        std::size_t attempts;
    };
    // A held file or side file is retried whatever the code. On a clear file the code decides:
    // SQLITE_CANTOPEN is retried if the database exists, SQLITE_CORRUPT is not. EACCES ends it at
    // once. In the last row the file is held, but the attempt has already used 5000 ms, so no
    // retry follows.
    const Case cases[] = {
        {"held, failing at once: eight retries", {held, absent, absent}, SQLITE_NOTADB, {}, 9},
        {"held side file", {opened, held, opened}, SQLITE_IOERR, {}, 9},
        {"lock-like refusal on a clear file", {opened, absent, absent}, SQLITE_CANTOPEN, {}, 9},
        {"lock-like refusal, database absent", {absent, absent, absent}, SQLITE_CANTOPEN, {}, 1},
        {"other failure on a clear file", {opened, absent, absent}, SQLITE_CORRUPT, {}, 1},
        {"access denied", {{FileProbe::Kind::os_error, EACCES}, absent, absent}, SQLITE_CANTOPEN, {}, 1},
        {"read-only file", {{FileProbe::Kind::os_error, EACCES}, absent, absent}, SQLITE_READONLY, {}, 1},
        {"attempt waited out the busy timeout", {held, absent, absent}, SQLITE_BUSY, std::chrono::milliseconds(5000), 1},
    };
    for (const auto& c : cases) {
        Script s;
        s.probes = c.probes;
        s.outcome = [&](const OpenAttempt&) {
            s.clock.advance(c.attempt_takes);
            return failure(c.code);
        };
        auto result = s.run();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(s.attempts.size(), c.attempts) << c.what;
        // The label counts retries and not attempts: after 9 attempts the last one is
        // lock-retry-8.
        EXPECT_EQ(s.attempts.back(), c.attempts == 1 ? "first" : "lock-retry-" + std::to_string(c.attempts - 1));
        // Bounds the sleeps to six seconds in all, plus the time of one attempt. The last row may
        // therefore reach 11 seconds on the clock.
        EXPECT_LE(s.clock.monotonic_now() - core::MonotonicTime{}, std::chrono::seconds(6) + c.attempt_takes);
    }
}

TEST(OpenLocalDatabase, GivesTheSharedLockedConnection) {
    TempDir dir;
    auto db = open_local_database(dir.path());
    ASSERT_TRUE(db) << db.error().text();
    const auto copy = *db;
    {
        auto held = db->lock();
        // Tried from the thread that already holds the permit, so the lock must refuse its own
        // holder too and not count as recursive.
        EXPECT_FALSE(copy.try_lock());  // one permit for every copy
        EXPECT_EQ(held->query_value<std::int64_t>("PRAGMA user_version"), kLatestSchemaVersion);
    }
    // The inner scope has ended and given the permit back. The lock taken here is a temporary and
    // is released at the end of the statement.
    EXPECT_TRUE(copy.try_lock());
}

TEST(OpenLocalDatabase, CloseFoldsTheLogIntoTheFileAfterEarlierHoldersAndRefusesLaterOnes) {
    TempDir dir;
    auto db = open_local_database(dir.path());
    ASSERT_TRUE(db) << db.error().text();
    // Kept in an optional so that the test can let go at a chosen moment with reset().
    std::optional<LocalDatabase::Lock> held = db->lock();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_TRUE(db->close());
        closed = true;
    });
    // Gives the closer time to reach close(). On a slow machine it may not have got there yet, but
    // closed is false then too, so the check below cannot fail for that reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());  // queued behind the holder, whose write must still reach the file
    ASSERT_TRUE((*held)->execute_batch("CREATE TABLE late (id INTEGER)"));
    // Has to come before the join: close() waits for this permit, and joining while holding it
    // would never end.
    held.reset();
    closer.join();

    // zarnel.db on its own, without its log, holds the schema and the last write.
    const auto alone = dir / "alone";
    std::filesystem::create_directories(alone);
    // Copies the main file and not its -wal file, so anything that close() had left in the log
    // would be missing from the copy.
    std::filesystem::copy_file(dir / "zarnel.db", alone / "zarnel.db");
    auto copy = plain_connection(alone / "zarnel.db");
    EXPECT_EQ(copy.query_value<std::int64_t>("PRAGMA user_version"), kLatestSchemaVersion);
    EXPECT_EQ(copy.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'late'"), 1);

    {
        // The permit can still be taken after the close. It is the connection behind it that
        // refuses, with closed_error for a query and a failed begin for a transaction.
        auto later = db->lock();
        auto refused = later->query_value<std::int64_t>("PRAGMA user_version");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Connection::closed_error());
        EXPECT_FALSE(Transaction::begin(*later));
        EXPECT_TRUE(later->in_autocommit());
    }
    EXPECT_TRUE(db->close());  // a second close does nothing
}


// The whole foreign-key check of the start-up open: at the open after a
// migration or a run that did not end cleanly, else left to a read-only
// connection of its own.
class StartForeignKeyCheck : public ::testing::Test {
public:
    // The lap names a session that does not exist. Foreign keys are switched off for this
    // connection so that SQLite accepts it; the setting is not stored in the file, but the orphan
    // is.
    static constexpr std::string_view kOrphanLap =
        "PRAGMA foreign_keys=OFF;"
        "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
        "VALUES ('orphan', 'gone', 1, 1, '{}', '[]', 'x');";
    static constexpr std::string_view kRefusal = "Vodeviv database migration found 1 foreign-key violations";

    std::filesystem::path db_file() const { return dir.path() / kDatabaseFileName; }
    std::filesystem::path marker() const { return dir.path() / kRunningMarkerName; }

    // A run that ended with the orderly close, then a lap whose session is gone.
    void clean_run_then_orphan() {
        // The close comes before the orphan is planted, so the marker is already gone when the
        // file turns bad. A failed assertion in here ends this helper and not the calling test.
        auto run = open_local_database(dir.path());
        ASSERT_TRUE(run) << run.error().text();
        ASSERT_TRUE(run->close());
        plant_orphan();
    }
    void plant_orphan() {
        // Goes round open_local_database, so the marker stays as the last run left it.
        auto c = plain_connection(db_file());
        ASSERT_TRUE(c.execute_batch(kOrphanLap));
    }

    TempDir dir;
};

TEST_F(StartForeignKeyCheck, AMigrationOrAnUncleanLastRunChecksAtTheOpenAndRefuses) {
    struct Case {
        const char* what;
        std::function<void(StartForeignKeyCheck&)> prepare;
    };
    const Case cases[] = {
        {"a migration runs",
         [](StartForeignKeyCheck& t) {
             auto c = plain_connection(t.db_file());
             // Stops one version short, so the next open has exactly one migration to run. No run
             // has left a marker here, so the migration alone must bring on the check.
             ASSERT_TRUE(migrate_schema_to(c, kLatestSchemaVersion - 1));
             ASSERT_TRUE(c.execute_batch(kOrphanLap));
         }},
        {"the last run was not closed",
         [](StartForeignKeyCheck& t) {
             {
                 auto run = open_local_database(t.dir.path());
                 ASSERT_TRUE(run) << run.error().text();
             }  // gone without the orderly close: the marker stays
             ASSERT_TRUE(std::filesystem::exists(t.marker()));
             t.plant_orphan();
         }},
    };
    for (const auto& c : cases) {
        // Both cases use the fixture's one folder. Emptying it keeps a database or marker of the
        // first case from deciding the second.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        c.prepare(*this);
        auto refused = open_local_database(dir.path());
        ASSERT_FALSE(refused) << c.what;
        // Compares the beginning, so the refusal of the open may carry more text after it. The
        // separate check further down must match the whole sentence.
        EXPECT_TRUE(refused.error().text().starts_with(kRefusal)) << c.what << ": " << refused.error().text();
    }
}

TEST_F(StartForeignKeyCheck, ACleanLastRunLeavesTheCheckToAReadOnlyConnectionThatRefusesTheSameWay) {
    clean_run_then_orphan();
    ASSERT_FALSE(std::filesystem::exists(marker()));
    LogCapture log;
    auto opened = open_local_database(dir.path());
    // The open succeeds although the orphan is in the file, which shows that the check was really
    // put off.
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(log.contains("Foreign-key check left to the background: the last run ended cleanly")) << log.text();
    EXPECT_EQ(opened->foreign_key_check_left(), db_file());

    // The check holds no lock of the application's and no write lock of the file.
    auto held = opened->lock();
    // Holds the application's permit and the write lock of the file at once. In WAL mode a reader
    // can work beside a writer, so the check must still finish; if it needed either lock it would
    // hang or fail here.
    ASSERT_TRUE(held->execute_batch("BEGIN IMMEDIATE"));
    auto refused = check_foreign_keys_apart(db_file());
    ASSERT_TRUE(held->execute_batch("COMMIT"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kRefusal);
}

TEST_F(StartForeignKeyCheck, TheMarkerIsOwnerOnlyGoesWithTheCloseAndStaysWhenKept) {
    {
        auto fresh = open_local_database(dir.path());
        ASSERT_TRUE(fresh);
        EXPECT_FALSE(fresh->foreign_key_check_left());  // a new file is migrated, so checked at once
        struct stat st{};
        ASSERT_EQ(::stat(marker().c_str(), &st), 0);
        // The marker exists while the run is open, and its nine permission bits give access to the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(fresh->close());
        EXPECT_FALSE(std::filesystem::exists(marker()));
    }
    auto sound = open_local_database(dir.path());
    ASSERT_TRUE(sound);
    // The counterpart to the orphan test: on a sound file the separate check succeeds.
    EXPECT_TRUE(check_foreign_keys_apart(db_file()));
    // Must be called before close(), which would otherwise remove the marker. With the marker
    // kept, the next start treats this run as unclean and checks again at the open, even though
    // the close was orderly.
    sound->keep_running_marker();
    ASSERT_TRUE(sound->close());
    EXPECT_TRUE(std::filesystem::exists(marker()));
    LogCapture log;
    auto again = open_local_database(dir.path());
    ASSERT_TRUE(again);
    // Nothing is left over for later, because the marker made this open do the check itself.
    EXPECT_FALSE(again->foreign_key_check_left());
    EXPECT_TRUE(log.contains("Foreign keys checked at start (the last run did not end cleanly)")) << log.text();
}

}  // namespace
}  // namespace zv::storage
