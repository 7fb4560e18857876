#include "workspace/workspace_identity.hpp"

#include "workspace/private_stores.hpp"
#include "core/clock.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zv::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kKnownId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Time moves by exactly what the code waits for, at once; `on_wait` runs at
// every wait so a test can act as the other process at a precise point.
class SteppingClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override {
        const std::scoped_lock lock(mutex_);
        return monotonic_;
    }
    core::WallTime wall_now() const override {
        const std::scoped_lock lock(mutex_);
        return wall_;
    }
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token) override {
        {
            const std::scoped_lock lock(mutex_);
            if (deadline > monotonic_) {
                wall_ += std::chrono::duration_cast<core::WallTime::duration>(deadline - monotonic_);
                monotonic_ = deadline;
            }
            ++waits;
        }
        if (on_wait) on_wait(waits);
        return core::WaitOutcome::reached;
    }

    int waits = 0;
    std::function<void(int)> on_wait;

private:
    mutable std::mutex mutex_;
    core::MonotonicTime monotonic_{};
    core::WallTime wall_ = std::chrono::system_clock::now();
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_text(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sets a file's last change `age` before the clock's wall time.
void age_file(const fs::path& file, const core::Clock& clock, std::chrono::seconds age) {
    const auto when = std::chrono::time_point_cast<std::chrono::file_clock::duration>(
        std::chrono::file_clock::from_sys(clock.wall_now() - age));
    fs::last_write_time(file, when);
}

std::vector<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

fs::path identity_file(const test::TempDir& dir) { return dir / kWorkspaceIdentityFileName; }
fs::path claim_file(const test::TempDir& dir) { return dir / ".analysis-workspace-id.repair"; }

TEST(WorkspaceIdentity, FreshFolderPublishesANewIdThatLaterStartsRead) {
    test::TempDir dir;
    SteppingClock clock;
    const WorkspaceIdentity first = establish_workspace_identity(dir.path(), clock);
    ASSERT_TRUE(first.available());
    const std::string text = read_text(identity_file(dir));
    EXPECT_EQ(text, first.workspace->to_string());
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');  // a random (version 4) id
    EXPECT_EQ(establish_workspace_identity(dir.path(), clock), first);
    // Only the file itself: no temporary copy and no claim stays behind.
    EXPECT_EQ(names_starting(dir.path(), ".").size(), 0u);

    write_text(identity_file(dir), kKnownId);
    EXPECT_EQ(establish_workspace_identity(dir.path(), clock).workspace, core::parse_uuid(kKnownId));
}

TEST(WorkspaceIdentity, DamagedFileIsMovedAsideAndReplaced) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases{
        {"upper case", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"},
        {"line break after it", std::string(kKnownId) + "\n"},
        {"nil", "00000000-0000-0000-0000-000000000000"},
        {"35 bytes", std::string(kKnownId.substr(0, 35))},
        {"not text", std::string("\xff\xfe") + std::string(kKnownId.substr(2))},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        SteppingClock clock;
        test::LogCapture log;
        write_text(identity_file(dir), c.content);
        const WorkspaceIdentity identity = establish_workspace_identity(dir.path(), clock);
        ASSERT_TRUE(identity.available());
        EXPECT_NE(identity.workspace, core::parse_uuid(kKnownId));
        EXPECT_EQ(read_text(identity_file(dir)), identity.workspace->to_string());
        const auto aside = names_starting(dir.path(), "analysis-workspace-id.damaged.");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(dir / aside[0]), c.content);
        EXPECT_TRUE(log.contains("Analysis workspace identity file is not a canonical UUID; replacing it. Journals "
                                 "keyed by a different workspace id are no longer reachable."));
        EXPECT_FALSE(fs::exists(claim_file(dir)));
    }
}

TEST(WorkspaceIdentity, EmptyFileIsWaitedForWhileAnotherProcessWritesIt) {
    test::TempDir dir;
    SteppingClock clock;
    write_text(identity_file(dir), "");
    clock.on_wait = [&](int waits) {
        if (waits == 3) write_text(identity_file(dir), kKnownId);
    };
    EXPECT_EQ(establish_workspace_identity(dir.path(), clock).workspace, core::parse_uuid(kKnownId));
    EXPECT_EQ(clock.waits, 3);
    EXPECT_TRUE(names_starting(dir.path(), "analysis-workspace-id.damaged.").empty());
}

TEST(WorkspaceIdentity, AFolderInItsPlaceIsUnavailableWithoutRepair) {
    test::TempDir dir;
    SteppingClock clock;
    fs::create_directory(identity_file(dir));
    EXPECT_FALSE(establish_workspace_identity(dir.path(), clock).available());
    EXPECT_TRUE(fs::is_directory(identity_file(dir)));
    EXPECT_TRUE(names_starting(dir.path(), "analysis-workspace-id.damaged.").empty());

    test::TempDir linked;
    write_text(linked / "elsewhere", kKnownId);
    fs::create_symlink(linked / "elsewhere", identity_file(linked));
    EXPECT_FALSE(establish_workspace_identity(linked.path(), clock).available());
}

TEST(WorkspaceIdentity, StaleClaimIsBrokenAFreshOneIsWaitedFor) {
    {
        test::TempDir dir;
        SteppingClock clock;
        write_text(identity_file(dir), "damaged");
        write_text(claim_file(dir), "");
        age_file(claim_file(dir), clock, 40s);
        const WorkspaceIdentity identity = establish_workspace_identity(dir.path(), clock);
        ASSERT_TRUE(identity.available());
        EXPECT_EQ(names_starting(dir.path(), "analysis-workspace-id.damaged.").size(), 1u);
        EXPECT_FALSE(fs::exists(claim_file(dir)));
        EXPECT_EQ(clock.waits, 0);
    }
    {
        // A claim 5 seconds old belongs to a process repairing right now: this
        // one waits, and reads what that process published once its claim is gone.
        test::TempDir dir;
        SteppingClock clock;
        write_text(identity_file(dir), "damaged");
        write_text(claim_file(dir), "");
        age_file(claim_file(dir), clock, 5s);
        clock.on_wait = [&](int waits) {
            if (waits == 4) {
                write_text(identity_file(dir), kKnownId);
                fs::remove(claim_file(dir));
            }
        };
        EXPECT_EQ(establish_workspace_identity(dir.path(), clock).workspace, core::parse_uuid(kKnownId));
        EXPECT_EQ(clock.waits, 4);
        EXPECT_TRUE(names_starting(dir.path(), "analysis-workspace-id.damaged.").empty());
    }
}

TEST(WorkspaceIdentity, LeftTemporaryCopiesGoAfterTenMinutes) {
    test::TempDir dir;
    SteppingClock clock;
    const fs::path old_copy = dir / ".analysis-workspace-id.0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9.tmp";
    const fs::path recent_copy = dir / ".analysis-workspace-id.1a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9.tmp";
    const fs::path other_name = dir / ".analysis-workspace-id.not-a-uuid.tmp";
    for (const auto& file : {old_copy, recent_copy, other_name}) {
        write_text(file, kKnownId);
        age_file(file, clock, 600s);
    }
    age_file(recent_copy, clock, 540s);
    ASSERT_TRUE(establish_workspace_identity(dir.path(), clock).available());
    EXPECT_FALSE(fs::exists(old_copy));
    EXPECT_TRUE(fs::exists(recent_copy));
    EXPECT_TRUE(fs::exists(other_name));
}

// Rows as the save and exercise operations leave them.
void put_dispatched_save(storage::Connection& store, std::string_view workspace, std::string_view operation) {
    const std::string digest(64, 'a');
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(store.execute("INSERT INTO imported_saves VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'prepared',NULL)",
                              "owner", "production", workspace, operation, "{}", digest, storage::Blob(bytes),
                              storage::Blob(bytes), digest, digest, 10));
    ASSERT_TRUE(store.execute("UPDATE imported_saves SET state=?5,first_dispatch_ms=?6 WHERE owner=?1 AND "
                              "environment=?2 AND workspace=?3 AND operation=?4",
                              "owner", "production", workspace, operation, "dispatched", 1000));
}

void put_dispatched_intention(storage::Connection& journal, std::string_view workspace) {
    ASSERT_TRUE(journal.execute("INSERT INTO intentions VALUES(?1,?2,?3,?4,?5,?6,'prepared')", "owner", "production",
                                workspace, "op", "wire", "digest"));
    ASSERT_TRUE(journal.execute(
        "UPDATE intentions SET state=?5 WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4", "owner",
        "production", workspace, "op", "dispatched"));
}

TEST(WorkspaceIdentity, AMissingFileTakesTheOneWorkspaceTheJournalsUse) {
    const std::string w1 = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
    const std::string w2 = "2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
    {
        test::TempDir dir;
        SteppingClock clock;
        {
            auto store = open_imported_save_store(dir.path());
            ASSERT_TRUE(store);
            put_dispatched_save(*store, w1, "op-1");
            put_dispatched_save(*store, w1, "op-2");
            ASSERT_TRUE(open_intentions_journal_at_startup(dir.path()));
        }
        EXPECT_EQ(find_journal_workspace(dir.path()), core::parse_uuid(w1));
        EXPECT_EQ(establish_workspace_identity(dir.path(), clock).workspace, core::parse_uuid(w1));
    }
    for (const std::string& intention_workspace : {w2, std::string("not-a-uuid")}) {
        SCOPED_TRACE(intention_workspace);
        test::TempDir dir;
        SteppingClock clock;
        {
            auto store = open_imported_save_store(dir.path());
            auto journal = open_intentions_journal_at_startup(dir.path());
            ASSERT_TRUE(store && journal);
            put_dispatched_save(*store, w1, "op-1");
            put_dispatched_intention(*journal, intention_workspace);
        }
        EXPECT_EQ(find_journal_workspace(dir.path()), std::nullopt);
        const WorkspaceIdentity identity = establish_workspace_identity(dir.path(), clock);
        ASSERT_TRUE(identity.available());
        EXPECT_NE(identity.workspace, core::parse_uuid(w1));
        EXPECT_NE(identity.workspace, core::parse_uuid(w2));
    }
}

TEST(WorkspaceIdentity, ALinkedSaveStoreIsLeftOutOfTheSearch) {
    const std::string w1 = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
    test::TempDir elsewhere;
    {
        auto store = open_imported_save_store(elsewhere.path());
        ASSERT_TRUE(store);
        put_dispatched_save(*store, w1, "op-1");
    }
    test::TempDir dir;
    std::filesystem::create_directory(dir / kImportedSaveFolder);
    std::filesystem::create_symlink(elsewhere / kImportedSaveFolder / kImportedSaveDatabase,
                                    dir / kImportedSaveFolder / kImportedSaveDatabase);
    EXPECT_EQ(find_journal_workspace(elsewhere.path()), core::parse_uuid(w1));
    EXPECT_EQ(find_journal_workspace(dir.path()), std::nullopt);
}

// Another process repairs the same damaged file at the same moment: both
// end with one and the same id, and exactly one damaged copy was made.
TEST(WorkspaceIdentity, TwoProcessesRepairingAtOnceAgree) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        test::TempDir dir;
        write_text(identity_file(dir), "damaged identity");
        const fs::path answer = dir / "child-answer";
        test::Child child([&](test::Child& self) {
            self.signal_ready();
            self.wait_for_release();
            core::SystemClock clock;
            const WorkspaceIdentity identity = establish_workspace_identity(dir.path(), clock);
            write_text(answer, identity.available() ? identity.workspace->to_string() : "unavailable");
            return 0;
        });
        ASSERT_TRUE(child.await_ready());
        child.release();
        core::SystemClock clock;
        const WorkspaceIdentity mine = establish_workspace_identity(dir.path(), clock);
        ASSERT_EQ(child.wait(), 0);
        ASSERT_TRUE(mine.available());
        EXPECT_EQ(read_text(answer), mine.workspace->to_string());
        EXPECT_EQ(read_text(identity_file(dir)), mine.workspace->to_string());
        EXPECT_EQ(names_starting(dir.path(), "analysis-workspace-id.damaged.").size(), 1u);
        EXPECT_TRUE(names_starting(dir.path(), ".").empty());
    }
}

}  // namespace
}  // namespace zv::workspace
