/*
 * Exercises opening, sharing, reading and closing the on-disk vault that holds a scope's remote
 * grant, using real SQLite files in a temporary folder. Tests enter by two paths: open() goes
 * through the host's cached slot with its epoch and cancel checks, while open_direct() calls the
 * opener itself and shows its more detailed error codes. Both read the same host object, so a test
 * steers them by changing the fixture's epoch, machine id or base folder between calls. Grants and
 * the database connection are reached only after taking the owner lock. Deadlines follow a fake
 * clock that moves when a test advances it, whereas waits for worker threads use real time.
 */
#include "engineer/remote_mcp_vault.hpp"

#include "core/base64url.hpp"
#include "storage/stores/mcp_grants.hpp"
#include "support/run_task.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <sqlite3.h>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zv::engineer {
namespace vault_open_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAccount = "11111111-2222-4333-8444-555555555555";

class GrantVault : public testing::Test {
protected:
    void SetUp() override {
        // The callbacks capture this and read the members when called, so assigning epoch or
        // machine in a test changes what the next call sees.
        host->current_epoch = [this] { return epoch.load(); };
        host->server = RemoteServerSettings{
            .production_host = "engineer.example.test", .staging_host = "staging.example.test", .port = 443, .ca_file = ""};
        host->refresh_token_prefix = "zvr_";
        host->machine_id = [this]() -> std::expected<std::string, std::string> { return machine; };
        host->clock = &clock;
        host->executor = runtime.executor();
        *host->base_folder.lock() = dir.path();
    }

    EngineerScope scope(std::string environment = "production", std::uint64_t scope_epoch = 1) const {
        return EngineerScope{.account_id = std::string(kAccount),
                             .environment = std::move(environment),
                             .workspace_id = *core::parse_uuid("66666666-7777-4888-8999-aaaaaaaaaaaa"),
                             .account_epoch = scope_epoch};
    }

    std::expected<McpGrantVaultHandle, EngineerErrorCode> open(const EngineerScope& s) {
        return open_grant_vault_for_scope(host, s, adoption);
    }

    // Passes a currency check that is true on every call, so epoch and cancellation cannot cause a
    // refusal here. The result keeps the RemoteMcpError, which open() turns into a coarser
    // EngineerErrorCode: a staging scope gives invalid_endpoint here and invalid_request there.
    RemoteResult<McpGrantVaultHandle> open_direct(const EngineerScope& s) {
        auto current = std::make_shared<const std::function<bool()>>([] { return true; });
        return open_mcp_grant_vault(s, dir.path(), current, *host);
    }

    template <class T>
    T run(core::async::Task<T> task) {
        return test::run_task(runtime.executor(), std::move(task), 10s);
    }

    fs::path folder() const { return dir / "mcp-private"; }
    fs::path file() const { return folder() / "mcp-grants.sqlite"; }

    // Lets a test put files in place before the vault code runs. An existing folder is no error,
    // and a later open accepts a folder made this way.
    void make_folder() const { fs::create_directories(folder()); }

    // The one byte written first makes the file exist, which resize_file needs. Growing it then
    // fills the rest with zeros, so an 8 MiB file needs no 8 MiB buffer.
    static void write_sized(const fs::path& path, std::uintmax_t size) {
        std::ofstream(path, std::ios::binary).put('\0');
        fs::resize_file(path, size);
    }

    // The refresh token begins with the same prefix that SetUp gives the host, followed by 32
    // bytes in base64url.
    static NewMcpGrant grant() {
        return NewMcpGrant{core::SecretText("access.1"),
                           core::SecretText("zvr_" + core::encode_base64url(std::string(32, 'k'))), "client-1",
                           std::string(kRemoteGrantScope)};
    }

    // Members are destroyed from the bottom up, so the fixture drops its share of host before the
    // runtime ends, and the clock that host points to and the folder it works in go last. Keep
    // this order when adding members.
    test::TempDir dir;
    core::FakeClock clock;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
    std::shared_ptr<McpVaultHost> host = std::make_shared<McpVaultHost>();
    // Atomic because several threads can ask for the epoch while the test thread owns the value.
    std::atomic<std::uint64_t> epoch{1};
    std::string machine = "machine-a";
    core::async::CancelFlag adoption;
};

TEST_F(GrantVault, TheFirstOpenCreatesThePrivateFolderAndAnEmptyVaultThenSharesIt) {
    auto vault = open(scope());
    ASSERT_TRUE(vault.has_value()) << static_cast<int>(vault.error());
    // Equality, not a mask test: the folder must be exactly 0700 and the file exactly 0600, so a
    // single group or other bit fails.
    EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ((*vault)->issuer(), "https://engineer.example.test");
    {
        auto lock = try_lock_mcp_owner(*vault);
        // The connection belongs to whoever holds the owner lock. The inner block gives the lock
        // back before the test goes on.
        ASSERT_TRUE(lock.has_value());
        auto& connection = (*lock)->grants.connection;
        EXPECT_EQ(storage::select_last_vault_revision(connection).value(), 0);
        EXPECT_EQ(storage::count_mcp_grant_rows(connection).value(), 0);
        EXPECT_EQ(connection.query_value<std::string>("PRAGMA journal_mode").value(), "delete");
        // With SQLite's default page of 4096 bytes, 2048 pages make 8,388,608 bytes, the same 8
        // MiB that the size checks further down allow.
        EXPECT_EQ(connection.query_value<std::int64_t>("PRAGMA max_page_count").value(), 2048);
        // With secure_delete on, SQLite overwrites deleted content with zeros, so a removed grant
        // does not linger in free pages.
        EXPECT_EQ(connection.query_value<std::int64_t>("PRAGMA secure_delete").value(), 1);
    }
    EXPECT_EQ(read_mcp_connection_state(**vault), McpConnectionState{});
    // A second open shares the handle; the file is not opened again.
    fs::remove(file());
    auto again = open(scope());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), vault->get());
}

TEST_F(GrantVault, CallersThatArriveTogetherShareOneOpen) {
    std::vector<std::thread> callers;
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed, and join makes the values visible to the checks.
    std::vector<McpGrantVault*> seen(4, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        callers.emplace_back([&, i] {
            auto vault = open(scope());
            if (vault) seen[i] = vault->get();
        });
    }
    for (auto& caller : callers) caller.join();
    // Must come before the comparison: if every open failed, all four pointers would be null and
    // would compare equal.
    ASSERT_NE(seen[0], nullptr);
    for (McpGrantVault* vault : seen) EXPECT_EQ(vault, seen[0]);
}

TEST_F(GrantVault, ScopeChangesAreRefused) {
    // The scope still says epoch 1 while the account is at 2, so it describes an account state
    // that has passed.
    epoch = 2;
    EXPECT_EQ(open(scope()).error(), EngineerErrorCode::scope_changed);
    // Refused before anything is touched on disk.
    EXPECT_FALSE(fs::exists(folder()));
    epoch = 1;
    ASSERT_TRUE(open(scope()).has_value());
    // Account, environment and epoch still match here; only the last digit of the workspace
    // differs. One differing part is enough for a refusal while another scope's vault is cached.
    auto other = scope();
    other.workspace_id = *core::parse_uuid("66666666-7777-4888-8999-aaaaaaaaaaab");
    EXPECT_EQ(open(other).error(), EngineerErrorCode::scope_changed);
    // Cancelling comes last because the flag stays raised. It refuses even the scope that opened a
    // moment ago.
    adoption.cancel();
    EXPECT_EQ(open(scope()).error(), EngineerErrorCode::scope_changed);
}

TEST_F(GrantVault, WithoutABaseFolderThereIsNoVaultAndAFailedOpenIsTriedAgain) {
    host->base_folder.lock()->reset();
    EXPECT_EQ(open(scope()).error(), EngineerErrorCode::runtime_unresolved);
    *host->base_folder.lock() = dir.path();
    make_folder();
    // SQLite cannot open a directory as a database, which gives a failure that can be undone:
    // removing the empty directory lets the same call succeed, so the earlier error was not
    // remembered.
    fs::create_directory(file());
    EXPECT_EQ(open(scope()).error(), EngineerErrorCode::storage_unavailable);
    fs::remove(file());
    EXPECT_TRUE(open(scope()).has_value());
}

TEST_F(GrantVault, OnlyTheProductionEnvironmentHasAServer) {
    // Sixty-four lower-case hex digits are the accepted suffix. substr(1) leaves 63, one too few,
    // and the row of capital A has the right length but the wrong case.
    const std::string hex64(64, 'a');
    for (const auto& [environment, opens] : std::vector<std::pair<std::string, bool>>{
             {"staging", false},
             {"production:" + hex64.substr(1), false},
             {"production:" + std::string(64, 'A'), false},
             {"production:" + hex64, true},
             {"production", true},
         }) {
        const auto vault = open_direct(scope(environment));
        EXPECT_EQ(vault.has_value(), opens) << environment;
        if (!opens) {
            EXPECT_EQ(vault.error(), RemoteMcpError::invalid_endpoint) << environment;
        }
    }
    // Staging is refused although SetUp fills in a staging_host.
    EXPECT_EQ(open(scope("staging")).error(), EngineerErrorCode::invalid_request);
}

TEST_F(GrantVault, FilesThatAreNotThisProgramsVaultAreRefusedAndLeftAlone) {
    struct Case {
        std::string name;
        // Runs in a fresh, empty private folder. An ASSERT inside it leaves only the lambda, so a
        // failed plant is reported but the loop still goes on to the open.
        std::function<void()> plant;
        RemoteMcpError error;
    };
    // The oversized rows use 8,388,609 bytes, one more than 8 * 1024 * 1024, and are the ones that
    // give capacity_exceeded. The side files that SQLite keeps next to a database are checked as
    // well as the database itself.
    const std::vector<Case> cases{
        {"a folder in place of the file", [&] { fs::create_directory(file()); }, RemoteMcpError::storage_unavailable},
        {"a text file", [&] { std::ofstream(file()) << "not a database, just notes\n" << std::string(600, 'x'); },
         RemoteMcpError::storage_unavailable},
        {"another program's database",
         [&] {
             auto other = storage::Connection::open(file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
             ASSERT_TRUE(other->execute_batch("CREATE TABLE notes(body TEXT);INSERT INTO notes VALUES('kept')"));
         },
         RemoteMcpError::storage_unavailable},
        {"a vault table of another shape",
         [&] {
             // The table name is right but the columns are not, so finding mcp_grants by name is
             // not enough to accept a file.
             auto other = storage::Connection::open(file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
             ASSERT_TRUE(other->execute_batch("CREATE TABLE mcp_grants(account_id TEXT)"));
         },
         RemoteMcpError::storage_unavailable},
        {"a link to a file elsewhere",
         [&] {
             // SQLite treats an empty file as a new database, so the target would be usable; the
             // link itself is what must be refused.
             dir.write("elsewhere.sqlite", "");
             fs::create_symlink(dir / "elsewhere.sqlite", file());
         },
         RemoteMcpError::storage_unavailable},
        {"a file with a second name", [&] {
             // A hard link looks like a regular file and differs only in its link count, here 2.
             // Writes through the vault would also reach the other name.
             dir.write("second-name", "");
             fs::create_hard_link(dir / "second-name", file());
         },
         RemoteMcpError::storage_unavailable},
        {"a private folder that is a link",
         [&] {
             // The loop has just made a real folder under this name, and a link cannot be created
             // until it is gone.
             fs::remove(folder());
             fs::create_directory(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", folder());
         },
         RemoteMcpError::storage_unavailable},
        {"a vault file over 8 MiB", [&] { write_sized(file(), 8'388'609); }, RemoteMcpError::capacity_exceeded},
        {"a journal over 8 MiB", [&] { write_sized(folder() / "mcp-grants.sqlite-journal", 8'388'609); },
         RemoteMcpError::capacity_exceeded},
        {"a write-ahead log that is a folder", [&] { fs::create_directory(folder() / "mcp-grants.sqlite-wal"); },
         RemoteMcpError::storage_unavailable},
        {"a shared-memory file with a second name",
         [&] {
             dir.write("shm-elsewhere", "");
             fs::create_hard_link(dir / "shm-elsewhere", folder() / "mcp-grants.sqlite-shm");
         },
         RemoteMcpError::storage_unavailable},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left. When the folder is a link, remove_all deletes the
        // link and not the directory it points to.
        fs::remove_all(folder());
        make_folder();
        c.plant();
        const auto vault = open_direct(scope());
        ASSERT_FALSE(vault.has_value()) << c.name;
        EXPECT_EQ(vault.error(), c.error) << c.name;
    }
    // The other program's database keeps its own tables and gets none of ours.
    fs::remove_all(folder());
    make_folder();
    // Index 2 is the row with the notes table; inserting a case above it would plant something
    // else here.
    cases[2].plant();
    ASSERT_FALSE(open_direct(scope()).has_value());
    auto other = storage::Connection::open(file(), SQLITE_OPEN_READONLY);
    // sqlite_master has one row per table or index, so 1 means that notes is still alone and the
    // refused open added no schema.
    EXPECT_EQ(other->query_value<std::int64_t>("SELECT count(*) FROM sqlite_master").value(), 1);
    EXPECT_EQ(other->query_value<std::string>("SELECT body FROM notes").value(), "kept");
}

TEST_F(GrantVault, ALeftoverJournalOfExactlyTheLimitPassesTheSizeCheck) {
    make_folder();
    // Exactly 8 * 1024 * 1024 bytes, so the limit is inclusive. The content is all zeros, which
    // SQLite does not take for a journal to roll back.
    write_sized(folder() / "mcp-grants.sqlite-journal", 8'388'608);
    const auto vault = open_direct(scope());
    ASSERT_TRUE(vault.has_value()) << static_cast<int>(vault.error());
}

TEST_F(GrantVault, GrantsSealedOnOneMachineDoNotOpenOnAnother) {
    {
        auto vault = open_direct(scope());
        ASSERT_TRUE(vault.has_value());
        auto lock = try_lock_mcp_owner(*vault);
        ASSERT_TRUE(store_mcp_grant((*lock)->grants, grant(), 1'900'000'000, std::nullopt).has_value());
        EXPECT_TRUE(load_mcp_grant((*lock)->grants).value().has_value());
    }
    machine = "machine-b";
    // The open still succeeds under the other machine id; the mismatch shows only when the stored
    // grant is loaded, as unauthorized.
    auto vault = open_direct(scope());
    ASSERT_TRUE(vault.has_value());
    auto lock = try_lock_mcp_owner(*vault);
    EXPECT_EQ(load_mcp_grant((*lock)->grants).error(), RemoteMcpError::unauthorized);
    // Without a machine id there is no key and no vault.
    host->machine_id = []() -> std::expected<std::string, std::string> { return std::unexpected("no id"); };
    EXPECT_EQ(open_direct(scope()).error(), RemoteMcpError::storage_unavailable);
}

TEST_F(GrantVault, TheGrantOfTheScopeIsReadUnderTheOwnerLock) {
    // A lambda, so that each read gets five seconds from the fake clock's present time rather than
    // sharing one deadline.
    const auto deadline = [this] { return clock.monotonic_now() + 5s; };
    auto none = run(read_grant_for_scope(host, scope(), adoption, deadline()));
    // Two layers: the outer value says that the read worked, the empty inner one that no grant is
    // stored. Having no grant is not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto vault = *open(scope());
    std::int64_t revision = 0;
    {
        // The block frees the lock before the next read, which would otherwise wait for it until
        // its deadline.
        auto lock = try_lock_mcp_owner(vault);
        revision = store_mcp_grant((*lock)->grants, grant(), 1'900'000'000, std::nullopt).value();
    }
    auto stored = run(read_grant_for_scope(host, scope(), adoption, deadline()));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->access_token.view(), "access.1");
    {
        auto lock = try_lock_mcp_owner(vault);
        // An empty result means success here. Once the marker is set for this revision, reads
        // answer permission_denied although the grant is still in the vault.
        ASSERT_EQ(set_refresh_marker((*lock)->grants, revision), std::nullopt);
    }
    EXPECT_EQ(run(read_grant_for_scope(host, scope(), adoption, deadline())).error(),
              EngineerErrorCode::permission_denied);
    // A holder that keeps the lock past the deadline.
    auto held = try_lock_mcp_owner(vault);
    // Spawned with a future instead of run(), because the read must stay pending while this thread
    // moves the clock.
    auto waiting = asio::co_spawn(runtime.executor(), read_grant_for_scope(host, scope(), adoption, deadline()),
                                  asio::use_future);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // Brings the clock exactly to the deadline, so reaching it already counts as passing it.
    clock.advance(5s);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), EngineerErrorCode::deadline);
}

TEST_F(GrantVault, TheConnectionStateAndItsJson) {
    auto vault = *open(scope());
    EXPECT_EQ(write_mcp_connection_state(read_mcp_connection_state(*vault)),
              R"({"phase":"disconnected","operationId":null,"reason":null})");
    const auto published = publish_mcp_connection_state(*vault, McpConnectionPhase::awaiting_authorization,
                                                        "op-1", RemoteMcpError::access_denied);
    EXPECT_EQ(read_mcp_connection_state(*vault), published);
    EXPECT_EQ(write_mcp_connection_state(published),
              R"({"phase":"awaitingAuthorization","operationId":"op-1","reason":"accessDenied"})");
    // The overrides keep the operation the state belongs to.
    epoch = 2;
    // Nothing was published since the last check; the failed phase comes from comparing epochs
    // during the read.
    EXPECT_EQ(write_mcp_connection_state(read_mcp_connection_state(*vault)),
              R"({"phase":"failed","operationId":"op-1","reason":"accountMismatch"})");
    epoch = 1;
    // The cancel flag a close raises (the close's own release task then
    // publishes "closing", which belongs to no operation).
    vault->cancel.cancel();
    EXPECT_EQ(write_mcp_connection_state(read_mcp_connection_state(*vault)),
              R"({"phase":"disconnected","operationId":"op-1","reason":"cancelled"})");
}

TEST_F(GrantVault, ClosingEmptiesTheSlotAndTheReleaseTaskWaitsForTheOwnerLock) {
    auto vault = *open(scope());
    close_mcp_grant_vault(*host, vault);
    EXPECT_TRUE(vault->cancel.cancelled());
    // Looks at the stored field directly. read_mcp_connection_state would report disconnected as
    // soon as the cancel flag is up, whether or not the release task had finished.
    EXPECT_TRUE(test::eventually([&] { return vault->connection_state.lock()->phase == McpConnectionPhase::disconnected; }));
    auto reopened = open(scope());
    ASSERT_TRUE(reopened.has_value());
    // The old handle is still held, so its address cannot be reused and different pointers do mean
    // different vaults.
    EXPECT_NE(reopened->get(), vault.get());

    // Closing a vault that is no longer cached leaves the slot alone.
    close_mcp_grant_vault(*host, vault);
    EXPECT_EQ(host->vault_slot.lock()->get(), reopened->get());

    // A holder that never lets go: the release gives up after 3 seconds and
    // leaves "closing".
    auto held = try_lock_mcp_owner(*reopened);
    ASSERT_TRUE(held.has_value());
    close_mcp_grant_vault(*host, *reopened);
    EXPECT_TRUE(test::eventually([&] { return (*reopened)->connection_state.lock()->phase == McpConnectionPhase::closing; }));
    clock.advance(3s);
    // Real time for the release task to notice the fake clock and give up before the lock is
    // freed. The second sleep then gives a task that was wrongly still waiting the chance to take
    // the lock and publish disconnected, which the last check would catch.
    std::this_thread::sleep_for(100ms);
    held.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ((*reopened)->connection_state.lock()->phase, McpConnectionPhase::closing);
}

}  // namespace vault_open_test
}  // namespace zv::engineer
