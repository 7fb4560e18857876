/*
 * Runs the on-disk cache store against a real temporary folder: opening and locking it, writing
 * and reading entries, and taking inventory. Tests open a store, put entries in through the
 * support helpers, then change the folder with plain file calls and check which CacheFault comes
 * back. An open store holds the folder's lock, so a test that opens again must first let the
 * earlier store go out of scope. Damage planted in the folder is undone before the next kind is
 * tried, so that a refusal has a single cause.
 */
#include "history/persistent_cache.hpp"

#include "support/analysis_cache_entries.hpp"
#include "core/hash.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zv::history::persistent_cache {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own data folder and
// budget and no entries from another.
class PersistentCacheStore : public ::testing::Test {
protected:
    // Only builds the path. A test that plants something before the first open has to create the
    // folder itself.
    fs::path cache_folder() const { return data_.path() / std::string(kCacheFolderName); }

    // Uses EXPECT because ASSERT needs a function returning void. After a failed open the caller
    // gets a default store, and the test is already marked as failed.
    AnalysisCacheStore open_store() {
        auto store = open_analysis_cache_store(data_.path());
        // error() may only be called when there is no value, hence the choice inside the message.
        EXPECT_TRUE(store) << (store ? "" : cache_fault_text(store.error()));
        return store ? std::move(*store) : AnalysisCacheStore{};
    }

    std::expected<std::vector<CacheInventoryEntry>, CacheFault> inventory(const AnalysisCacheStore& store) {
        return take_cache_inventory(store, budget_.budget);
    }

    // Sets an entry's last-write time, whole seconds after an arbitrary origin.
    void set_age(const std::string& name, int seconds) {
        // Only differences between ages matter: ages 10 and 30 lie twenty seconds apart. Whole
        // seconds also survive file systems that keep coarse times.
        fs::last_write_time(cache_folder() / name,
                            fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
    }

    std::string raw_entry(const std::string& name) {
        std::ifstream in(cache_folder() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Removing the old file first makes this a new file, not an edit of the one the store wrote. A
    // new file takes its mode from the umask, so the owner-only mode that entries carry is set
    // again. The temporary stream closes at the end of its statement, so the bytes are written out
    // before the mode changes.
    void rewrite_entry(const std::string& name, const std::string& bytes) {
        fs::remove(cache_folder() / name);
        std::ofstream(cache_folder() / name, std::ios::binary) << bytes;
        fs::permissions(cache_folder() / name, fs::perms::owner_read | fs::perms::owner_write);
    }

    test::TempDir data_;
    test::CacheBudget budget_;
    // The tests share this owner and session. Where several entries are needed the payload
    // differs, which is enough to give them different names.
    const core::Uuid owner_ = test::cache_test_uuid(0x11);
    const core::Uuid session_ = test::cache_test_uuid(0x22);
};

// The inner block ends the first store, and with it the lock, before the reopen below.
TEST_F(PersistentCacheStore, OpensAnOwnerOnlyFolderWithAnEmptyLockAndSurvivesAReopen) {
    const auto payload = test::cache_payload(20'000, 0x5a);
    std::string name;
    {
        AnalysisCacheStore store = open_store();
        // The mask leaves just the read, write and execute bits, so special mode bits cannot upset
        // the comparison.
        EXPECT_EQ(fs::status(cache_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::file_size(cache_folder() / "cache.lock"), 0U);
        name = test::put_cache_entry(store, test::cloud_identity(owner_, session_), payload);
        EXPECT_EQ(fs::status(cache_folder() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // A restart: the entry is found, proven and read back byte for byte.
    AnalysisCacheStore store = open_store();
    const auto entries = inventory(store);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].name, name);
    // The size counts the payload alone, 20,000 bytes, without the prefix and header that precede
    // it in the file.
    EXPECT_EQ((*entries)[0].compressed_bytes, payload.size());
    auto fd = open_cache_entry_file(store, name);
    // Two layers to check: the outer one says whether opening failed, the inner one whether such
    // an entry exists.
    ASSERT_TRUE(fd && *fd);
    const auto header = read_cache_entry_header((*fd)->get(), budget_.budget);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->identity.session, session_);
    const auto read = read_cache_payload((*fd)->get(), *header, budget_.budget);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, payload);
    // The payload is hashed again here, so the header's digest is checked against the bytes really
    // read back.
    EXPECT_EQ(*cache_sha256_hex(*read, budget_.budget), header->compressed_sha256);
}

// The first store lives in its own block so that the lock is free when the child process asks for
// it.
TEST_F(PersistentCacheStore, TheLockKeepsASecondOpenOutInThisProcessAndInAnother) {
    {
        AnalysisCacheStore store = open_store();
        EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
    }
    test::Child holder([&](test::Child& self) {
        auto held = open_analysis_cache_store(data_.path());
        if (!held) return 1;
        self.signal_ready();
        self.wait_for_release();
        return 0;
    });
    // Without this wait the parent could open the store before the child holds the lock, and the
    // refusal expected next would be a matter of timing.
    ASSERT_TRUE(holder.await_ready());
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
    holder.release();
    // The child must have ended before the last open, since it may hold the lock until then.
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(open_analysis_cache_store(data_.path()));
}

// The open at the end succeeds on the same data folder, which shows that the planted objects
// caused the refusals.
TEST_F(PersistentCacheStore, LinksAndForeignObjectsMakeTheStoreUnavailable) {
    test::TempDir elsewhere;
    // The cache folder a link to another folder.
    fs::create_directory_symlink(elsewhere.path(), cache_folder());
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
    // Removes the link itself; the folder it points to stays.
    fs::remove(cache_folder());
    // The data folder itself reached through a link.
    fs::create_directory_symlink(data_.path(), elsewhere.path() / "data");
    EXPECT_EQ(open_analysis_cache_store(elsewhere.path() / "data").error(), CacheFault::unavailable);
    // The lock file a link.
    fs::create_directory(cache_folder());
    // The link's target does not exist, so an open that followed the link would create a file
    // outside the cache folder.
    fs::create_symlink(elsewhere.path() / "lock", cache_folder() / "cache.lock");
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
    fs::remove(cache_folder() / "cache.lock");
    // A lock file that is not empty.
    std::ofstream(cache_folder() / "cache.lock") << "x";
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
    fs::remove(cache_folder() / "cache.lock");
    EXPECT_TRUE(open_analysis_cache_store(data_.path()));
}

TEST_F(PersistentCacheStore, AWidenedFolderIsMadeOwnerOnlyAgainAndAnotherUsersFolderIsRefused) {
    // The folder is made before the first open, and its mode is set separately because the umask
    // would narrow it at creation.
    fs::create_directory(cache_folder());
    fs::permissions(cache_folder(), fs::perms::all);
    {
        AnalysisCacheStore store = open_store();
        EXPECT_EQ(fs::status(cache_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
        // Widened while open: the next check repairs it.
        fs::permissions(cache_folder(), fs::perms::all);
        EXPECT_TRUE(check_analysis_cache_store(store));
        EXPECT_EQ(fs::status(cache_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // Skips just the rest: the checks above have run for any user, while chown to a foreign id
    // needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown(cache_folder().c_str(), 4242, 4242), 0);
    EXPECT_EQ(open_analysis_cache_store(data_.path()).error(), CacheFault::unavailable);
}

TEST_F(PersistentCacheStore, InventoryIsOldestFirstAndDropsStaleTemporaryFiles) {
    AnalysisCacheStore store = open_store();
    const std::string a = test::put_cache_entry(store, test::cloud_identity(owner_, session_), {1});
    const std::string b = test::put_cache_entry(store, test::cloud_identity(owner_, session_), {2});
    const std::string c = test::put_cache_entry(store, test::cloud_identity(owner_, session_), {3});
    set_age(a, 30);
    // The two entries of equal age make the order depend on the tie-break, which is by name.
    set_age(b, 10);
    set_age(c, 10);
    // The name has the cache's own temporary form, so inventory deletes the file; a name of
    // another form would make it fail.
    const std::string stale = new_temp_file_name();
    std::ofstream(cache_folder() / stale) << "half written";
    const auto entries = inventory(store);
    ASSERT_TRUE(entries);
    std::vector<std::string> order;
    for (const CacheInventoryEntry& entry : *entries) order.push_back(entry.name);
    // Entry names depend on content, so the test sorts the pair instead of assuming which comes
    // first. The references stay valid because b and c are named strings.
    const auto [first, second] = std::minmax(b, c);
    EXPECT_EQ(order, (std::vector<std::string>{first, second, a}));
    EXPECT_FALSE(fs::exists(cache_folder() / stale));
}

TEST_F(PersistentCacheStore, InventoryRefusesForeignNamesMovedEntriesAndTooMuch) {
    AnalysisCacheStore store = open_store();
    const std::string name = test::put_cache_entry(store, test::cloud_identity(owner_, session_), {1, 2});
    // An entry under another valid entry name.
    const std::string moved = std::string(64, 'e') + ".lap";
    // The new name is well formed but does not belong to this entry, which gives misplaced_entry
    // and not the unavailable of a foreign name.
    fs::rename(cache_folder() / name, cache_folder() / moved);
    EXPECT_EQ(inventory(store).error(), CacheFault::misplaced_entry);
    fs::rename(cache_folder() / moved, cache_folder() / name);
    // Names the cache never makes.
    for (const std::string& foreign : {std::string("notes.txt"), std::string(64, 'E') + ".lap",
                                      std::string(".tmp-00000000-0000-0000-0000-000000000000.part")}) {
        std::ofstream(cache_folder() / foreign) << "x";
        EXPECT_EQ(inventory(store).error(), CacheFault::unavailable) << foreign;
        fs::remove(cache_folder() / foreign);
    }
    // A hard-linked entry.
    fs::create_hard_link(cache_folder() / name, data_.path() / "second-name");
    // The second name lies outside the cache folder, so the listing looks normal; the file's link
    // count is what gives it away.
    EXPECT_EQ(inventory(store).error(), CacheFault::unavailable);
    fs::remove(data_.path() / "second-name");
    // Shows that the folder is in order again before the limits are tried.
    ASSERT_TRUE(inventory(store));

    // The lock and nine more names list; a tenth is over the limit.
    for (int i = 1; i <= 8; ++i) test::put_cache_entry(store, test::cloud_identity(owner_, session_), {std::uint8_t(i)});
    // One entry from above, eight new ones and the lock make ten names. The listing takes ten,
    // while inventory has a lower limit on entries and refuses nine.
    EXPECT_EQ(list_cache_folder(store)->size(), 10U);
    EXPECT_EQ(inventory(store).error(), CacheFault::over_limit);  // nine entries
    std::ofstream(cache_folder() / new_temp_file_name()) << "x";
    EXPECT_EQ(list_cache_folder(store).error(), CacheFault::over_limit);
}

TEST_F(PersistentCacheStore, EntriesOverTheByteLimitAreOverLimit) {
    AnalysisCacheStore store = open_store();
    // The limit counts payload bytes: one entry of three passes although its file is longer than
    // five bytes, and two make 3 + 3 = 6, which is over.
    store.max_total_bytes = 5;
    test::put_cache_entry(store, test::cloud_identity(owner_, session_), {1, 2, 3});
    ASSERT_TRUE(inventory(store));
    test::put_cache_entry(store, test::cloud_identity(owner_, session_), {4, 5, 6});
    EXPECT_EQ(inventory(store).error(), CacheFault::over_limit);
}

TEST_F(PersistentCacheStore, DamagedEntryFilesAreRefusedByTheirHeader) {
    AnalysisCacheStore store = open_store();
    const std::string name = test::put_cache_entry(store, test::cloud_identity(owner_, session_), {9, 8, 7});
    const std::string good = raw_entry(name);
    // The length is stored with its high byte first: 4097 is 0x1001 and becomes the bytes 00 00 10
    // 01.
    const auto header_length = [](std::uint32_t h) {
        return std::string{char(h >> 24), char(h >> 16), char(h >> 8), char(h)};
    };
    struct Case {
        std::string what;
        std::string bytes;
        CacheFault fault;
    };
    // An entry file is eight bytes of magic, four of header length, the header, then the payload.
    // The cut at 40 leaves the prefix and 28 header bytes, the cut at 10 ends inside the length.
    // Lengths 0 and 4097 lie just outside the accepted range. Bytes added or lost at the end show
    // because the file's size must fit what the header states.
    const std::vector<Case> cases{
        {"wrong magic", "ZNCACH02" + good.substr(8), CacheFault::unsupported_entry},
        {"header length 0", good.substr(0, 8) + header_length(0) + good.substr(12), CacheFault::over_limit},
        {"header length 4097", good.substr(0, 8) + header_length(4097) + good.substr(12), CacheFault::over_limit},
        {"one byte more", good + "x", CacheFault::invalid_entry},
        {"truncated payload", good.substr(0, good.size() - 1), CacheFault::invalid_entry},
        {"truncated header", good.substr(0, 40), CacheFault::invalid_entry},
        {"truncated prefix", good.substr(0, 10), CacheFault::invalid_entry},
        {"too large a file", good + std::string(kMaxEntryFileBytes, '\0'), CacheFault::over_limit},
    };
    for (const Case& c : cases) {
        rewrite_entry(name, c.bytes);
        auto fd = open_cache_entry_file(store, name);
        // Opening succeeds for every damaged file, even the oversized one; the refusal comes from
        // reading the header.
        ASSERT_TRUE(fd && *fd) << c.what;
        const auto header = read_cache_entry_header((*fd)->get(), budget_.budget);
        ASSERT_FALSE(header) << c.what;
        EXPECT_EQ(header.error(), c.fault) << c.what;
    }
    // With the good bytes put back the same way the header reads again, so the damage caused the
    // refusals and not the rewriting.
    rewrite_entry(name, good);
    auto fd = open_cache_entry_file(store, name);
    EXPECT_TRUE(read_cache_entry_header((*fd)->get(), budget_.budget));
    // An absent entry is no fault: the result holds a value, and that value is empty.
    EXPECT_FALSE(*open_cache_entry_file(store, std::string(64, '0') + ".lap"));
}

TEST_F(PersistentCacheStore, WritingNeverReplacesAndStopsWithTheBudget) {
    AnalysisCacheStore store = open_store();
    const auto identity = test::cloud_identity(owner_, session_);
    const std::vector<std::uint8_t> payload{1, 2, 3};
    const std::string name = test::put_cache_entry(store, identity, payload);
    const std::string text = *serialize_cache_header(test::cache_header_for(identity, payload));
    // Even the same header and payload are refused under a name that exists.
    EXPECT_EQ(write_cache_entry(store, name, text, payload, budget_.budget).error(), CacheFault::io_failure);
    // This name exists too, yet the fault is over_limit, so the header's length is checked before
    // the name is taken.
    EXPECT_EQ(write_cache_entry(store, name, std::string(4097, ' '), payload, budget_.budget).error(),
              CacheFault::over_limit);

    test::CacheBudget cancelled;
    cancelled.budget.cancel.cancel();
    // The name is free and the text valid, so the raised cancel flag is the one thing that can
    // stop this write.
    EXPECT_EQ(write_cache_entry(store, std::string(64, 'f') + ".lap", text, payload, cancelled.budget).error(),
              CacheFault::cancelled);
    test::CacheBudget expired;
    expired.clock.advance(std::chrono::seconds(11));
    EXPECT_EQ(take_cache_inventory(store, expired.budget).error(), CacheFault::deadline);
    // Nothing half-written stays behind.
    auto names = *list_cache_folder(store);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"cache.lock", name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace zv::history::persistent_cache
