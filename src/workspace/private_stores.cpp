#include "workspace/private_stores.hpp"

#include "workspace/imported_save_store.hpp"
#include "workspace/intentions_journal.hpp"

#include "core/atomic_file.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "os/file.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

namespace zv::workspace {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::log::logger;

constexpr auto kPrivateStoreBusyTimeout = 100ms;
constexpr std::array<std::string_view, 3> kStoreSideSuffixes{"-journal", "-wal", "-shm"};

using StoreStep = std::expected<void, PrivateStoreFailure>;

std::unexpected<PrivateStoreFailure> store_refused(std::string detail) {
    return std::unexpected(PrivateStoreFailure{PrivateStoreFailureKind::other, std::move(detail)});
}

std::unexpected<PrivateStoreFailure> store_failed(const storage::DatabaseError& error) {
    PrivateStoreFailureKind kind = PrivateStoreFailureKind::other;
    if (error.is_sqlite_kind(storage::SqliteErrorKind::DatabaseBusy) ||
        error.is_sqlite_kind(storage::SqliteErrorKind::DatabaseLocked)) {
        kind = PrivateStoreFailureKind::busy;
    } else if (error.is_sqlite_kind(storage::SqliteErrorKind::DiskFull)) {
        kind = PrivateStoreFailureKind::disk_full;
    }
    return std::unexpected(PrivateStoreFailure{kind, error.text()});
}

// The kind of what is at `path` when neither it nor any folder above it is a
// symbolic link; none when it does not exist. A status query that fails for
// another reason than "not found" makes the path unsafe.
std::expected<std::optional<os::FileKind>, PrivateStoreFailure> safe_path_kind(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) return store_refused("unsafe path " + path.string());
    fs::path step = absolute.root_path();
    std::optional<os::FileKind> kind = os::FileKind::folder;
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty()) continue;
        if (kind != os::FileKind::folder) return store_refused("not a folder " + step.string());
        step /= part;
        const auto status = os::link_status(step);
        if (!status) {
            if (status.error() == std::errc::no_such_file_or_directory) return std::optional<os::FileKind>{};
            return store_refused("unsafe path " + step.string());
        }
        if (status->kind == os::FileKind::link) return store_refused("link on the path " + step.string());
        kind = status->kind;
    }
    return kind;
}

StoreStep require_safe_folder(const fs::path& folder) {
    const auto kind = ZV_TRY(safe_path_kind(folder));
    if (kind != os::FileKind::folder) return store_refused("not a folder " + folder.string());
    return {};
}

// The store's folder in the (safe) application data folder, created when missing.
std::expected<fs::path, PrivateStoreFailure> prepare_store_folder(const fs::path& data_folder, std::string_view name) {
    ZV_TRY(require_safe_folder(data_folder));
    const fs::path folder = data_folder / name;
    if (auto created = os::create_folder(folder, core::kPrivateFolderMode); !created) {
        return store_refused("cannot create " + folder.string() + ": " + created.error().message());
    }
    ZV_TRY(require_safe_folder(folder));
    return folder;
}

// A file that may be absent; when present a regular file within `max_bytes`.
std::expected<bool, PrivateStoreFailure> check_store_file(const fs::path& file, std::uint64_t max_bytes) {
    const auto kind = ZV_TRY(safe_path_kind(file));
    if (!kind) return false;
    const auto status = os::link_status(file);
    if (!status || status->kind != os::FileKind::regular) return store_refused("not a regular file " + file.string());
    if (status->size > max_bytes) return store_refused("over its size limit " + file.string());
    return true;
}

StoreStep check_store_side_files(const fs::path& database, std::uint64_t max_bytes) {
    for (const std::string_view suffix : kStoreSideSuffixes) {
        const fs::path side = database.parent_path() / (database.filename().string() + std::string(suffix));
        ZV_TRY(check_store_file(side, max_bytes));
    }
    return {};
}

std::expected<storage::Connection, PrivateStoreFailure> connect_store(const fs::path& database, int extra_flags) {
    auto connection = storage::Connection::open(
        database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | extra_flags);
    if (!connection) return store_failed(connection.error());
    if (auto set = connection->set_busy_timeout(kPrivateStoreBusyTimeout); !set) return store_failed(set.error());
    return std::move(*connection);
}

template <class T>
std::expected<T, PrivateStoreFailure> store_value(storage::Connection& connection, std::string_view sql) {
    auto value = connection.query_value<T>(sql);
    if (!value) return store_failed(value.error());
    return std::move(*value);
}

// A store failure of the save store's own checks, as the opener reports it.
std::unexpected<PrivateStoreFailure> save_store_refused(ImportedSaveStoreFailure failure, std::string_view step) {
    PrivateStoreFailureKind kind = PrivateStoreFailureKind::other;
    if (failure == ImportedSaveStoreFailure::busy) kind = PrivateStoreFailureKind::busy;
    return std::unexpected(PrivateStoreFailure{
        kind, std::string(step) + ": " + std::string(telemetry::host_failure_text(imported_save_failure_kind(failure)))});
}

StoreStep validate_opened_save_store(storage::Connection& connection) {
    if (auto valid = validate_imported_save_store(connection); !valid) {
        return save_store_refused(valid.error(), "schema check");
    }
    if (auto totals = check_imported_save_totals(connection); !totals) {
        return save_store_refused(totals.error(), "totals check");
    }
    return {};
}

StoreStep set_imported_save_pragmas(storage::Connection& connection) {
    auto mode = ZV_TRY(store_value<std::string>(connection, "PRAGMA journal_mode=DELETE"));
    if (mode != "delete") return store_refused("journal mode " + mode);
    if (auto synchronous = connection.execute_batch("PRAGMA synchronous=FULL"); !synchronous) {
        return store_failed(synchronous.error());
    }
    auto page_size = ZV_TRY(store_value<std::int64_t>(connection, "PRAGMA page_size"));
    if (page_size >= 512 && page_size <= 65'536) {
        const std::int64_t pages = static_cast<std::int64_t>(kImportedSaveStoreMaxBytes) / page_size;
        if (auto limited = connection.execute_batch("PRAGMA max_page_count=" + std::to_string(pages)); !limited) {
            return store_failed(limited.error());
        }
    }
    return {};
}

StoreStep create_imported_save_table(storage::Connection& connection) {
    auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::immediate);
    if (!transaction) return store_failed(transaction.error());
    if (auto created = storage::create_imported_saves_table(connection); !created) return store_failed(created.error());
    if (auto committed = transaction->commit(); !committed) return store_failed(committed.error());
    return {};
}

PrivateStoreResult open_imported_save_store_checked(const fs::path& data_folder) {
    const auto folder = ZV_TRY(prepare_store_folder(data_folder, kImportedSaveFolder));
    const fs::path database = folder / kImportedSaveDatabase;
    ZV_TRY(check_store_side_files(database, kImportedSaveStoreMaxBytes));
    // An exclusive create tells a new store from an existing one.
    bool is_new = true;
    if (auto created = os::create_new_file(database, core::kPrivateFileMode); !created) {
        if (created.error() != std::errc::file_exists) {
            return store_refused("cannot create " + database.string() + ": " + created.error().message());
        }
        is_new = false;
    }
    if (auto file = check_store_file(database, kImportedSaveStoreMaxBytes); !file || !*file) {
        return file ? store_refused("vanished " + database.string()) : std::unexpected(file.error());
    }
    auto connection = connect_store(database, 0);
    if (!connection) return connection;
    if (!is_new) {
        if (auto schema = validate_imported_save_store(*connection); !schema) {
            return save_store_refused(schema.error(), "schema check");
        }
    }
    ZV_TRY(set_imported_save_pragmas(*connection));
    if (is_new) {
        ZV_TRY(create_imported_save_table(*connection));
    }
    ZV_TRY(validate_opened_save_store(*connection));
    // A save whose dispatch was under way when the program stopped: nobody
    // knows any more whether the backend received it.
    if (auto recovered = storage::mark_dispatched_imported_saves_uncertain(*connection);
        !recovered) {
        return store_failed(recovered.error());
    }
    return connection;
}

PrivateStoreResult open_intentions_journal_checked(const fs::path& data_folder) {
    const auto folder = ZV_TRY(prepare_store_folder(data_folder, kIntentionsFolder));
    const fs::path database = folder / kIntentionsDatabase;
    const auto existed = ZV_TRY(check_store_file(database, kIntentionsJournalMaxBytes));
    auto connection = open_intentions_journal(folder);
    if (!connection) return store_refused("cannot open " + database.string());
    if (!existed) {
        if (auto created = storage::create_intentions_table(*connection); !created) {
            if (!connection->in_autocommit()) (void)connection->execute_batch("ROLLBACK");
            return store_failed(created.error());
        }
    }
    if (auto schema = check_intentions_schema(*connection); !schema) return store_refused("unexpected schema");
    return std::move(*connection);
}

std::shared_ptr<PrivateStore> kept_store(PrivateStoreResult opened) {
    if (!opened) return nullptr;
    return std::make_shared<PrivateStore>(std::move(*opened));
}

}  // namespace

PrivateStoreResult open_imported_save_store(const fs::path& data_folder) {
    auto opened = open_imported_save_store_checked(data_folder);
    if (!opened) {
        core::log::event(logger<"analysis::private_stores">(), core::log::Level::warn,
                         "divuved_imported_save_journal_unavailable", {{"error", opened.error().detail}});
    }
    return opened;
}

PrivateStoreResult open_intentions_journal_at_startup(const fs::path& data_folder) {
    auto opened = open_intentions_journal_checked(data_folder);
    if (!opened) {
        core::log::event(logger<"analysis::private_stores">(), core::log::Level::warn,
                         "Historical exercise intentions journal unavailable", {{"error", opened.error().detail}});
    }
    return opened;
}

AnalysisWorkspace open_analysis_workspace(const fs::path& data_folder, core::Clock& clock) {
    AnalysisWorkspace workspace;
    workspace.identity = establish_workspace_identity(data_folder, clock);
    workspace.imported_saves = kept_store(open_imported_save_store(data_folder));
    workspace.intentions = kept_store(open_intentions_journal_at_startup(data_folder));
    return workspace;
}

}  // namespace zv::workspace
