#include "platform/file_holders.hpp"
#include "platform/linux/file_holders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zv::platform {
namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-holders-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path file(const char* name) const {
        const auto p = path_ / name;
        std::ofstream(p) << "data";
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process that opens `path` with `flags` under the name "zv-holder",
// tells the parent, and keeps the file open until the parent lets it go.
class HoldingChild {
public:
    HoldingChild(const std::filesystem::path& path, int flags) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            const int fd = ::open(path.c_str(), flags);
            ::prctl(PR_SET_NAME, "zv-holder");
            const char ok = fd >= 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 0;
        opened_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~HoldingChild() { let_go(); }
    void let_go() {
        if (pid_ <= 0) return;
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool opened() const { return opened_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool opened_ = false;
};

TEST(FileHolders, WriterInAnotherProcessMakesTheFileHeldAndNamesIt) {
    TempFolder dir;
    const auto path = dir.file("held.db");
    {
        HoldingChild child(path, O_RDWR);
        ASSERT_TRUE(child.opened());
        const auto probe = probe_file_open(path);
        EXPECT_EQ(probe.kind, FileOpenProbe::Kind::os_error);
        EXPECT_TRUE(is_held_code(probe.os_code));
        EXPECT_EQ(linux_impl::read_lease_available(path), std::optional<bool>(false));

        const std::filesystem::path files[] = {path, dir.path() / "absent-wal"};
        const auto holders = find_file_holders(files);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, child.pid());
        EXPECT_EQ(holders[0].name, "zv-holder");
    }
    EXPECT_EQ(probe_file_open(path).kind, FileOpenProbe::Kind::opened);
    const std::filesystem::path files[] = {path};
    EXPECT_TRUE(find_file_holders(files).empty());
}

TEST(FileHolders, ReadersAndOurOwnWritersDoNotHoldTheFile) {
    TempFolder dir;
    const auto path = dir.file("shared.db");
    HoldingChild reader(path, O_RDONLY);
    ASSERT_TRUE(reader.opened());
    const int own = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(own, 0);
    EXPECT_EQ(probe_file_open(path).kind, FileOpenProbe::Kind::opened);
    // Still listed as a holder: it has the file open.
    const std::filesystem::path files[] = {path};
    ASSERT_EQ(find_file_holders(files).size(), 1u);
    ::close(own);
}

TEST(FileHolders, ProbeReportsAbsenceAndOtherFailures) {
    TempFolder dir;
    EXPECT_EQ(probe_file_open(dir.path() / "none").kind, FileOpenProbe::Kind::absent);
    const auto folder = probe_file_open(dir.path());
    EXPECT_EQ(folder.kind, FileOpenProbe::Kind::os_error);
    EXPECT_EQ(folder.os_code, EISDIR);
    EXPECT_EQ(io_error_kind_name(EISDIR), "IsADirectory");
    EXPECT_EQ(io_error_kind_name(ENOENT), "NotFound");
    EXPECT_EQ(io_error_kind_name(EPROTO), "Other");
}

TEST(FileHolders, ReadOnlyMarkIsReadAndClearedForTheOwnerOnly) {
    TempFolder dir;
    const auto path = dir.file("ro.db");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(read_only_attribute(path), true);
    ASSERT_TRUE(clear_read_only_attribute(path));
    EXPECT_EQ(read_only_attribute(path), false);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_only_attribute(dir.path() / "none").error(), ENOENT);
}

TEST(FileHolders, FolderWriteProbeLeavesNothingBehind) {
    TempFolder dir;
    ASSERT_TRUE(create_and_remove_file(dir.path() / ".probe"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".probe"));
    EXPECT_EQ(create_and_remove_file(dir.path() / "missing" / ".probe").error(), ENOENT);
    EXPECT_EQ(file_owner_class(dir.path()), ::geteuid() == 0 ? FileOwnerClass::administrators : FileOwnerClass::user);
    EXPECT_EQ(file_owner_class(dir.path() / "none"), FileOwnerClass::unknown);
}

}  // namespace
}  // namespace zv::platform
