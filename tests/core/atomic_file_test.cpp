/*
 * Checks that files are written, replaced and created whole or not at all, that reads keep to a
 * size cap, and how the path of a repair claim is formed. The file tests each work in a temporary
 * folder of their own: they prepare files, make the call, then compare content, mode and what else
 * is left in the folder. Failures are provoked with real file system states, with an injected
 * rename, or with a process limit set in a child process.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// Exit code 0 when a write larger than the process file size limit fails.
int write_under_size_limit(const fs::path& target) {
    // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write returns an error instead, and that error path is what the test
    // needs.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 16 bytes lets the temporary file be created and begun, while the 4096 bytes
    // written below cannot fit.
    const rlimit limit{16, 16};
    // Code 2 means that the limit could not be set and 1 that the write succeeded; the test
    // accepts neither.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return write_file_atomic(target, std::string(4096, 'x')) ? 1 : 0;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "zv-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code the removal does not throw on a file system error, so a failed
        // cleanup does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also proves that the file exists.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& p, std::string_view text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the caller goes on.
        std::ofstream(p, std::ios::binary) << text;
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions, so the result compares
        // directly with 0600.
        return st.st_mode & 07777;
    }
    // Counting every entry catches a leftover temporary file whatever its name: one beside the
    // target makes the count 2.
    bool only(const fs::path& expected) const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++count;
        return count == 1 && fs::exists(expected);
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesByRenameLeavingNoTemp) {
    const fs::path target = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, std::string_view{"old"}));
    EXPECT_EQ(slurp(target), "old");

    // A reader that opened the old file keeps seeing it whole: the new content
    // goes to another inode that replaces the name.
    const int old_fd = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(write_file_atomic(target, std::string_view{"new content"}));
    char buf[32] = {};
    // The old descriptor still yields the 3 bytes of "old", although the name now leads to 11
    // bytes. Writing into the existing file would have changed what this reader sees.
    EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf), "old");
    ::close(old_fd);

    EXPECT_EQ(slurp(target), "new content");
    EXPECT_TRUE(only(target));
}

TEST_F(AtomicFileTest, StaleTempIsReplacedAndPrivateModeHolds) {
    const fs::path target = dir_ / "grants.json";
    const fs::path tmp = dir_ / "grants.json.tmp";
    put(tmp, "stale and longer than the new content");
    ::chmod(tmp.c_str(), 0666);

    // The stale file is longer and open to everyone. Reusing it without truncation would leave its
    // tail after "{}", and keeping its mode would give the target 0666.
    ASSERT_TRUE(write_file_atomic(target, std::string_view{"{}"}, kPrivateFileMode));
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(only(target));
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldStateAndNoTemp) {
    // The target is a non-empty directory: the rename must fail.
    const fs::path as_dir = dir_ / "store";
    fs::create_directory(as_dir);
    put(as_dir / "keep", "kept");
    EXPECT_FALSE(write_file_atomic(as_dir, std::string_view{"x"}));
    EXPECT_EQ(slurp(as_dir / "keep"), "kept");
    EXPECT_FALSE(fs::exists(dir_ / "store.tmp"));

    // The parent folder is missing.
    EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "a.json", std::string_view{"x"}));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // Appending an empty name leaves a path that ends in a slash, with no file name to write to.
    EXPECT_FALSE(write_file_atomic(dir_ / "", std::string_view{"x"}));
}

TEST_F(AtomicFileTest, WriteFailureMidwayKeepsTheOldFile) {
    const fs::path target = dir_ / "state.json";
    put(target, "old");
    // A file size limit makes the write fail after the temporary file exists;
    // run it in a child so the limit does not stay on this process.
    EXPECT_EXIT(std::_Exit(write_under_size_limit(target)), ::testing::ExitedWithCode(0), "");
    // The child worked on the same folder, so the parent sees here what the failed write left
    // behind.
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(only(target));
}

TEST_F(AtomicFileTest, ReplaceUsesATempOfItsOwnAndRetriesTheRename) {
    const fs::path target = dir_ / "discovery.json";
    put(target, "old");
    // A sibling with the fixed temporary name is not ours to touch.
    put(dir_ / "discovery.json.tmp", "someone else's");
    const std::string_view text = "new";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

    std::vector<fs::path> tried;
    ReplaceOptions twice_busy;
    // Three attempts have two pauses between them, 2 x 20 ms, which is the 40 ms lower bound
    // checked below.
    twice_busy.rename_attempts = 3;
    twice_busy.rename_retry_delay = std::chrono::milliseconds(20);
    twice_busy.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
        tried.push_back(from);
        // The path is recorded before this check, so sizes 1 and 2 report busy and the third call
        // does the real rename.
        if (tried.size() < 3) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
        fs::rename(from, to);
        return {};
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(replace_file_atomic(target, bytes, twice_busy));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[0].parent_path(), dir_);
    EXPECT_EQ(tried[0].filename().string().size(), 10u);  // ".tmp" and six characters
    EXPECT_EQ(tried[0].filename().string().substr(0, 4), ".tmp");
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(slurp(dir_ / "discovery.json.tmp"), "someone else's");

    // Busy on every attempt: the old content stays and the temporary file goes.
    fs::remove(dir_ / "discovery.json.tmp");
    ReplaceOptions always_busy;
    always_busy.rename_attempts = 3;
    int calls = 0;
    always_busy.rename = [&](const fs::path&, const fs::path&) -> std::expected<void, std::error_code> {
        ++calls;
        return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    };
    // Only "n" is offered here, so a replacement that went through by mistake would differ from
    // the "new" already in place.
    EXPECT_FALSE(replace_file_atomic(target, bytes.first(1), always_busy));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(slurp(target), "new");
    // The foreign .tmp sibling had to be removed first, as it would count as a second entry.
    EXPECT_TRUE(only(target));

    EXPECT_FALSE(replace_file_atomic(dir_ / "missing" / "a.json", bytes));
}

TEST_F(AtomicFileTest, CreateNeverReplacesWhatIsThere) {
    const std::string_view text = "first";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const fs::path target = dir_ / "backup.json";
    ASSERT_TRUE(create_file_atomic(target, bytes));
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(create_file_atomic(target, bytes.first(1))) << "an existing file is never replaced";
    EXPECT_EQ(slurp(target), "first");
    // Opening the link for writing in the ordinary way would follow it and create "elsewhere", so
    // the absence of that file is checked too.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.json");
    EXPECT_FALSE(create_file_atomic(dir_ / "link.json", bytes)) << "nor a link, even a dangling one";
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
}

TEST_F(AtomicFileTest, ReadFileLimited) {
    const fs::path file = dir_ / "data";
    put(file, "0123456789");

    // The limit is inclusive: 10 bytes pass a limit of 10, while a limit of 9 gives an error and
    // not a shortened text.
    auto exact = read_file_limited(file, 10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, "0123456789");

    auto over = read_file_limited(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ReadFileErrorKind::too_large);

    put(dir_ / "empty", "");
    auto empty = read_file_limited(dir_ / "empty", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto missing = read_file_limited(dir_ / "nope", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ReadFileErrorKind::not_found);

    // A path below a regular file counts as not found, the same as a missing name.
    auto under_file = read_file_limited(file / "child", 10);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, ReadFileErrorKind::not_found);

    // Without regular_only a folder is an io error; the next test gets not_regular for the same
    // folder.
    auto directory = read_file_limited(dir_, 10);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, ReadFileErrorKind::io);

    // Pseudo files report size 0; the cap must hold on what is actually read.
    auto pseudo = read_file_limited("/proc/self/status", 8);
    ASSERT_FALSE(pseudo);
    EXPECT_EQ(pseudo.error().kind, ReadFileErrorKind::too_large);
}

TEST_F(AtomicFileTest, ReadRegularOnlyRefusesWhatIsNotAPlainFile) {
    const fs::path file = dir_ / "data";
    put(file, "text");
    // The link leads to a readable file of the same user, so its refusal is due to the link
    // itself.
    fs::create_symlink(file, dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const ReadFileOptions regular{.regular_only = true};

    auto plain = read_file_limited(file, 10, regular);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "text");
    // A FIFO without a writer would block a plain read; it is refused at once.
    for (const fs::path& p : {dir_ / "link", dir_ / "fifo", dir_}) {
        auto refused = read_file_limited(p, 10, regular);
        ASSERT_FALSE(refused) << p;
        EXPECT_EQ(refused.error().kind, ReadFileErrorKind::not_regular) << p;
    }
    EXPECT_EQ(read_file_limited(dir_ / "nope", 10, regular).error().kind, ReadFileErrorKind::not_found);
    // Nor is another user's file in the folder (giving one away needs root).
    if (::geteuid() == 0) {
        const fs::path foreign = dir_ / "foreign";
        put(foreign, "text");
        // The file stays regular and root could read it; only its owner has changed.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_file_limited(foreign, 10, regular).error().kind, ReadFileErrorKind::not_regular);
    }
}

// The claim keeps the folder and wraps the name in a leading dot and ".repair". Paths without a
// usable file name give none, and neither does a name holding the byte 0xFF, which is not valid
// UTF-8.
TEST(RepairClaimPath, SiblingNamedAfterTheFileOrNone) {
    struct Case {
        fs::path file;
        std::optional<fs::path> claim;
    };
    const Case cases[] = {
        {"/data/identity.json", fs::path("/data/.identity.json.repair")},
        {"identity.json", fs::path(".identity.json.repair")},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/data/..", std::nullopt},
        {std::string("/data/bad\xff.json"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_claim_path(c.file), c.claim) << c.file;
    }
}

}  // namespace
}  // namespace zv::core
