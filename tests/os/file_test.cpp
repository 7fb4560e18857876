/*
 * Runs the descriptor-level file calls against real files, with a new temporary folder for each
 * test. A test makes a file, link or FIFO, opens it, and passes the raw descriptor to the calls
 * that read, write, seek or ask for status. Results carry either a value or an error code, and the
 * failing cases are compared with std::errc values. Several steps depend on what the lines before
 * them left on disk, so their order matters.
 */
#include "os/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace zv::os {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Reads from the current offset, not from the start, until a read gives zero bytes. From offset 7
// of the 18-byte file the 11 bytes left need at least two reads of at most 7.
std::string read_all(int fd) {
    std::string out;
    char chunk[7];  // small, so that reads end inside the file
    for (;;) {
        auto n = read_some(fd, std::as_writable_bytes(std::span(chunk)));
        EXPECT_TRUE(n);
        // The failure is tested before the count, because EXPECT_TRUE does not stop the function
        // and a failed result holds no count.
        if (!n || *n == 0) return out;
        // Only the bytes just read are taken: a short read leaves older bytes behind them, and the
        // chunk has no terminator.
        out.append(chunk, *n);
    }
}

TEST(OsFile, NewFileIsWrittenFlushedAndReadBack) {
    test::TempDir dir;
    const auto path = dir / "data.bin";
    auto out = create_new_file(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(out);
    ASSERT_TRUE(write_all(out->get(), bytes_of("hello, file system")));
    EXPECT_TRUE(sync(out->get()));
    EXPECT_TRUE(out->close());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    // Creation is exclusive: a name already taken is an error, and the file is not opened or
    // truncated.
    EXPECT_EQ(create_new_file(path, fs::perms::owner_all).error(), std::errc::file_exists);

    auto in = open_read(path);
    ASSERT_TRUE(in);
    // The seek returns the new offset, so seeking to the end also gives the size: 7 bytes of
    // "hello, " and 11 of "file system" make 18.
    EXPECT_EQ(seek(in->get(), 0, SeekFrom::end), 18u);
    EXPECT_EQ(seek(in->get(), 7), 7u);
    EXPECT_EQ(read_all(in->get()), "file system");
    // 2^63 is one more than a signed 64-bit offset can hold.
    EXPECT_EQ(seek(in->get(), std::uint64_t{1} << 63).error(), std::errc::invalid_argument);
}

TEST(OsFile, StatusTellsKindSizeAndModificationTime) {
    test::TempDir dir;
    const auto path = dir.write("status.bin", "12345");
    // Three hours back, so that the time of creation cannot pass for the time set here.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(path, when);

    const auto by_path = file_status(path);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->kind, FileKind::regular);
    EXPECT_EQ(by_path->size, 5u);
    // The file clock may count from another epoch than the system clock, so the expected time is
    // converted first.
    EXPECT_EQ(by_path->modified, std::chrono::file_clock::to_sys(when));

    auto fd = open_read(path);
    ASSERT_TRUE(fd);
    EXPECT_EQ(file_status(fd->get())->size, 5u);
    EXPECT_EQ(file_status(dir.path())->kind, FileKind::folder);
    EXPECT_EQ(file_status(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(OsFile, ReadOpenOptionsRefuseLinksAndDoNotWaitForAWriter) {
    test::TempDir dir;
    dir.write("target", "x");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_TRUE(open_read(dir / "link"));
    EXPECT_EQ(open_read(dir / "link", {.follow_links = false}).error(), std::errc::too_many_symbolic_link_levels);

    // A FIFO without a writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = open_read(dir / "fifo", {.block = false});
    ASSERT_TRUE(fifo);
    EXPECT_EQ(file_status(fifo->get())->kind, FileKind::other);
    // The descriptor was opened without blocking; this puts it back to waiting reads.
    EXPECT_TRUE(set_blocking(fifo->get()));
    EXPECT_EQ(open_read(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(OsFile, LinkStatusAndHardLinks) {
    test::TempDir dir;
    const auto target = dir.write("target", "abc");
    fs::create_symlink(target, dir / "soft");
    EXPECT_EQ(link_status(dir / "soft")->kind, FileKind::link);
    EXPECT_EQ(link_status(target)->kind, FileKind::regular);
    EXPECT_EQ(link_status(dir / "missing").error(), std::errc::no_such_file_or_directory);

    ASSERT_TRUE(hard_link(target, dir / "second"));
    // The temporary that owns the descriptor lives until the end of the full expression, so it is
    // still open while read_all runs.
    EXPECT_EQ(read_all(open_read(dir / "second")->get()), "abc");
    EXPECT_EQ(hard_link(target, dir / "second").error(), std::errc::file_exists);
}

TEST(OsFile, TempFilesRemoveAndRename) {
    test::TempDir dir;
    auto temp = create_temp_file(dir.path(), "zv-test-");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->path.parent_path(), dir.path());
    EXPECT_TRUE(temp->path.filename().string().starts_with("zv-test-"));
    // The prefix has 8 characters and the unique part adds 6.
    EXPECT_EQ(temp->path.filename().string().size(), 14u);
    EXPECT_EQ(fs::status(temp->path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_all(temp->fd.get(), bytes_of("moved")));

    const auto target = dir / "target";
    ASSERT_TRUE(rename_file(temp->path, target));
    EXPECT_FALSE(fs::exists(temp->path));
    EXPECT_EQ(file_status(target)->size, 5u);
    EXPECT_TRUE(remove_file(target));
    EXPECT_EQ(remove_file(target).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(rename_file(target, temp->path).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(create_temp_file(dir / "missing", "zv-").error(), std::errc::no_such_file_or_directory);

    EXPECT_TRUE(open_folder(dir.path()));
    EXPECT_EQ(open_folder(dir.write("plain", "")).error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace zv::os
