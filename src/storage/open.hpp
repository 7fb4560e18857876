#pragma once

// Opening zarnel.db: one attempt runs the connection set-up and the
// migrations; the retrying open repeats attempts while another program holds
// the file; every failure comes back as a
// database error whose text is a one-line diagnosis of the file, its side
// files, the folder and whoever holds them.

#include "core/clock.hpp"
#include "platform/file_holders.hpp"
#include "storage/connection.hpp"
#include "storage/local_database.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::string_view kDatabaseFileName = "zarnel.db";
// Beside zarnel.db while a run has it open; the orderly quit's close removes
// it, so finding it at the start means the last run did not end cleanly.
inline constexpr std::string_view kRunningMarkerName = "zarnel.running";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Which attempt an open is; its label goes into the diagnosis.
struct OpenAttempt {
    enum class Kind { first, lock_retry };
    Kind kind = Kind::first;
    std::uint8_t retry = 0;  // 1..255 for lock_retry

    static OpenAttempt first() { return {Kind::first, 0}; }
    static OpenAttempt lock_retry(std::uint8_t n) { return {Kind::lock_retry, n}; }

    std::string label() const;  // "first", "lock-retry-3"
    friend bool operator==(const OpenAttempt&, const OpenAttempt&) = default;
};

// The step of one attempt that failed.
enum class OpenStep { open, read_only_fallback, busy_timeout, version_check, journal_mode, migrations };
std::string_view open_step_label(OpenStep step);

using FileProbe = platform::FileOpenProbe;

// The database file, then path+"-wal", then path+"-shm".
struct SideFileProbes {
    FileProbe db;
    FileProbe wal;
    FileProbe shm;
};

enum class ProbeVerdict { held, access_denied, failed, clear };

// One open attempt: connect, refuse a read-only fallback, set the busy
// timeout, check the version (before any write), switch to WAL with foreign
// keys on, migrate. The failing step's error comes back diagnosed.
Result<Connection> open_database(const std::filesystem::path& path, OpenAttempt attempt);

struct OpenOptions {
    core::Clock* clock = nullptr;  // the system clock when null
};

// The entry point: an attempt, then retries every 750 ms within 6 s while
// the file is held.
Result<Connection> open_database_with_retry(const std::filesystem::path& path, const OpenOptions& options = {});

SideFileProbes probe_side_files(const std::filesystem::path& path);
ProbeVerdict classify_probes(const SideFileProbes& probes);
// Names of the programs (other than this one) holding the database files:
// sorted, without duplicates, at most 5, cleaned of commas, brackets and
// control characters.
std::vector<std::string> find_file_holders(const std::filesystem::path& path);
DatabaseError diagnose_open_failure(const DatabaseError& error, const std::filesystem::path& path, OpenStep step,
                                    OpenAttempt attempt);

// Why the start-up open failed; the start-up hook enters the recovery boot
// with it (probe_side_files, classify_probes and find_file_holders on
// `database_path` give the rest of its report).
struct DatabaseOpenError {
    std::filesystem::path database_path;
    DatabaseError error;
    bool newer_schema = false;  // the file was written by a newer version of the program

    std::string text() const { return error.text(); }
};

// Opens <data_dir>/zarnel.db with retries and migrations and puts the
// connection behind the shared lock. The folder must exist. The whole
// foreign-key check runs here only when a migration ran or the running
// marker was found (the last run did not end cleanly); otherwise it is left
// to check_foreign_keys_apart (LocalDatabase::foreign_key_check_left). The
// marker is written (0600) once the open has succeeded.
std::expected<LocalDatabase, DatabaseOpenError> open_local_database(const std::filesystem::path& data_dir,
                                                                    const OpenOptions& options = {});

// The whole foreign-key check on a read-only connection of its own, so that
// it holds neither the shared lock nor a write lock: the same refusal as the
// open's check.
Result<void> check_foreign_keys_apart(const std::filesystem::path& database_file);

namespace detail {
// The retry loop with its outside world replaceable, so that its timing and
// decisions can be checked without another program holding a real file.
struct OpenRetryHooks {
    std::function<Result<Connection>(OpenAttempt)> attempt;
    std::function<SideFileProbes()> probe;
};
Result<Connection> open_with_retry(core::Clock& clock, const OpenRetryHooks& hooks);
}  // namespace detail

}  // namespace zv::storage
