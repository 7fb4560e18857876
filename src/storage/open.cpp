/*
 * Takes a database path to a migrated connection and turns a failed attempt into an error text
 * describing the file and its surroundings. open_checked makes one attempt: it connects, runs the
 * steps that only read, then makes the first write and migrates, and a failing step goes through
 * diagnose_open_failure. open_with_retry repeats the attempt through two hooks, judging from fresh
 * probes whether another try can help. open_local_database adds the running marker, which it looks
 * at before opening, because the marker decides how much foreign-key checking the open does, and
 * creates only after success.
 */
#include "storage/open.hpp"

#include "storage/account/account_ledger.hpp"

#include "core/log_fmt.hpp"
#include "core/uuid.hpp"
#include "core/try.hpp"
#include "os/file.hpp"
#include "storage/internal/migrations.hpp"
#include "storage/internal/schema_verify.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace zv::storage {

namespace {

// The pause is charged to the budget together with the expected length of the next attempt;
// open_with_retry does the sum.
constexpr auto kRetryPause = std::chrono::milliseconds(750);
constexpr auto kRetryBudget = std::chrono::seconds(6);
constexpr std::size_t kMaxHolderNames = 5;
// Counted in code points, not bytes, so a full name can take up to 256 bytes of UTF-8.
constexpr std::size_t kMaxHolderNameChars = 64;

// CREATE makes a missing file on the first open. URI lets SQLite read a name starting with "file:"
// as a URI. NOMUTEX leaves out SQLite's own serialisation, so callers must keep two threads from
// using the connection at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

using core::log::logger;

// Appends to the whole name instead of replacing the extension: zarnel.db becomes zarnel.db-wal,
// which is how SQLite names its side files.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    auto text = path.native();
    text += suffix;
    return text;
}

std::string os_error_text(int code) { return code == 0 ? std::string("none") : std::to_string(code); }

std::string probe_text(const FileProbe& probe) {
    switch (probe.kind) {
        case FileProbe::Kind::opened: return "ok";
        case FileProbe::Kind::absent: return "absent";
        case FileProbe::Kind::os_error: return std::to_string(probe.os_code);
        case FileProbe::Kind::refused: return "refused";
    }
    // Reached only for a value outside the enumerators; it then counts as a refusal in the text.
    return "refused";
}

// ---- holder names ----

// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view bytes) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte 0x80 to 0xbf.
        int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
        char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
        // Must come before the loop, which would otherwise read past the end when the input stops
        // in the middle of a sequence.
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= bytes.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((b & 0xc0) != 0x80) valid = false;
            // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3, then 3 << 6 | 0x29
            // gives 0xe9.
            cp = (cp << 6) | (b & 0x3f);
        }
        // Smallest code point allowed for each length, indexed by length. 0xc0 0xaf decodes to
        // 0x2f, below the 0x80 needed for two bytes, so it is rejected as overlong. Surrogates and
        // values above 0x10ffff are rejected too.
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < min[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) valid = false;
        out.push_back(valid ? cp : U'\uFFFD');
        // After a bad sequence only one byte is skipped, so a good character behind it survives:
        // 0xc3 followed by 'A' gives U+FFFD and then 'A'.
        i += valid ? static_cast<std::size_t>(length) : 1;
    }
    return out;
}

// Expects a code point that decode_utf8 let through, since it checks neither surrogates nor the
// upper limit. U+20AC takes the three-byte branch and gives e2 82 ac.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool is_white_space(char32_t cp) {
    return cp == U' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// A name as the diagnosis may carry it: printable, without the separators of
// the holder list, at most 64 characters, trimmed; empty when nothing is left.
std::string clean_holder_name(std::string_view raw) {
    std::vector<char32_t> kept;
    for (const char32_t cp : decode_utf8(raw)) {
        // A comma or ']' inside a name would read as the end of an entry or of the holders=[...]
        // list.
        if (cp < 32 || (cp >= 127 && cp < 160) || cp == U',' || cp == U']') continue;
        kept.push_back(cp);
        if (kept.size() == kMaxHolderNameChars) break;
    }
    // Trimming follows the length cut, so a name with leading spaces may end up shorter than the
    // cap. When only white space was kept, first is the end and last the beginning; the loop's <
    // then copies nothing, where != would run off the end.
    auto first = std::find_if_not(kept.begin(), kept.end(), is_white_space);
    auto last = std::find_if_not(kept.rbegin(), kept.rend(), is_white_space).base();
    std::string out;
    for (auto it = first; it < last; ++it) append_utf8(out, *it);
    return out;
}

// ---- diagnosis parts ----

std::string describe_file(const std::filesystem::path& path) {
    // The error_code overload keeps a missing or unreadable file from throwing while a failure is
    // already being reported. A readable file gives, for example, "file=present(4096B)
    // readonly=false".
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return "file=missing";
        return "file=stat_failed(kind=" + std::string(platform::io_error_kind_name(ec.value())) +
               " os_error=" + os_error_text(ec.value()) + ")";
    }
    const auto read_only = platform::read_only_attribute(path);
    if (!read_only) {
        return "file=stat_failed(kind=" + std::string(platform::io_error_kind_name(read_only.error())) +
               " os_error=" + os_error_text(read_only.error()) + ")";
    }
    return "file=present(" + std::to_string(size) + "B) readonly=" + (*read_only ? "true" : "false");
}

std::string describe_folder_write(const std::filesystem::path& path) {
    if (path.empty() || !path.has_filename()) return "dir_write=unknown(no parent)";
    // Tries a real create and remove in the database's folder; the fresh UUID keeps the probe from
    // meeting an existing file or another process's probe.
    const auto probe = path.parent_path() / (".zarnel-write-probe-" + core::new_uuid_v4().to_string());
    const auto created = platform::create_and_remove_file(probe);
    if (created) return "dir_write=ok";
    return "dir_write=denied(kind=" + std::string(platform::io_error_kind_name(created.error())) +
           " os_error=" + os_error_text(created.error()) + ")";
}

std::string_view owner_text(platform::FileOwnerClass owner) {
    switch (owner) {
        case platform::FileOwnerClass::administrators: return "administrators";
        case platform::FileOwnerClass::user: return "user";
        case platform::FileOwnerClass::other: return "other";
        case platform::FileOwnerClass::unknown: return "unknown";
    }
    return "unknown";
}

// The two SQLite refusals that open_with_retry may treat as a passing lock even when the probes no
// longer see one.
bool lock_like_refusal(const DatabaseError& error) {
    return error.is_sqlite_kind(SqliteErrorKind::ReadOnly) || error.is_sqlite_kind(SqliteErrorKind::CannotOpen);
}

long long whole_millis(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string OpenAttempt::label() const {
    switch (kind) {
        case Kind::first: return "first";
        case Kind::lock_retry: return "lock-retry-" + std::to_string(retry);
    }
    return "first";
}

std::string_view open_step_label(OpenStep step) {
    switch (step) {
        case OpenStep::open: return "open";
        case OpenStep::read_only_fallback: return "open(read-only fallback)";
        case OpenStep::busy_timeout: return "busy_timeout";
        case OpenStep::version_check: return "version_check(read-only)";
        case OpenStep::journal_mode: return "journal_mode=WAL(first write)";
        case OpenStep::migrations: return "migrations";
    }
    return "open";
}

SideFileProbes probe_side_files(const std::filesystem::path& path) {
    return {platform::probe_file_open(path), platform::probe_file_open(with_suffix(path, "-wal")),
            platform::probe_file_open(with_suffix(path, "-shm"))};
}

// The checks run from strongest to weakest, so one held file decides the verdict even if another
// is denied: database opened, -wal absent, -shm held gives held. Absent files count against
// nothing, so clear does not mean that the database file exists.
ProbeVerdict classify_probes(const SideFileProbes& probes) {
    const FileProbe all[] = {probes.db, probes.wal, probes.shm};
    auto any = [&all](auto predicate) { return std::any_of(std::begin(all), std::end(all), predicate); };
    auto os_error_where = [](auto code_test) {
        // os_code is consulted only for os_error probes; the other kinds never match.
        return [code_test](const FileProbe& p) { return p.kind == FileProbe::Kind::os_error && code_test(p.os_code); };
    };
    if (any(os_error_where(platform::is_held_code))) return ProbeVerdict::held;
    if (any(os_error_where(platform::is_access_denied_code))) return ProbeVerdict::access_denied;
    if (any([](const FileProbe& p) {
            return p.kind == FileProbe::Kind::os_error || p.kind == FileProbe::Kind::refused;
        })) {
        return ProbeVerdict::failed;
    }
    return ProbeVerdict::clear;
}

std::vector<std::string> find_file_holders(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> candidates;
    // Only files that exist are passed on; one whose status cannot be read is left out rather than
    // failing the search.
    for (auto candidate : {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")}) {
        std::error_code ec;
        const auto status = std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::exists(status)) candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) return {};
    std::vector<std::string> names;
    for (const auto& holder : platform::find_file_holders(candidates)) {
        auto name = clean_holder_name(holder.name);
        if (!name.empty()) names.push_back(std::move(name));
    }
    // unique removes only neighbours, so the sort must come first. Cutting last means that five
    // distinct names survive, the first in byte order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > kMaxHolderNames) names.resize(kMaxHolderNames);
    return names;
}

DatabaseError diagnose_open_failure(const DatabaseError& error, const std::filesystem::path& path, OpenStep step,
                                    OpenAttempt attempt) {
    // The original text stays at the front because open_local_database searches it for the
    // newer-schema marker.
    std::string text = error.text();
    text += " [step=";
    text += open_step_label(step);
    text += " attempt=" + attempt.label();
    text += " db=" + path.string();
    text += ' ' + describe_file(path);
    text += ' ' + describe_folder_write(path);

    const auto probes = probe_side_files(path);
    text += " rw_open=db:" + probe_text(probes.db) + ",wal:" + probe_text(probes.wal) + ",shm:" + probe_text(probes.shm);
    // Further lookups depend on the verdict: holders are searched only for a held file, owner and
    // elevation read only for a denied one.
    switch (classify_probes(probes)) {
        case ProbeVerdict::held: {
            text += " holders=[";
            const auto holders = find_file_holders(path);
            for (std::size_t i = 0; i < holders.size(); ++i) {
                if (i > 0) text += ',';
                text += holders[i];
            }
            text += ']';
            break;
        }
        case ProbeVerdict::access_denied: {
            const auto elevated = platform::process_elevated();
            text += " owner=";
            text += owner_text(platform::file_owner_class(path));
            text += " elevated=";
            text += !elevated ? "unknown" : *elevated ? "true" : "false";
            break;
        }
        case ProbeVerdict::failed:
        case ProbeVerdict::clear: break;
    }
    // The SQLite kind and extended code are carried into the new error, because open_with_retry
    // tests the kind of the diagnosed error, not of the original. Other errors come back as
    // general, with the details left in the text.
    if (const auto* failure = error.sqlite_failure()) {
        text += " sqlite=";
        text += sqlite_error_kind_name(failure->kind);
        text += " extended_code=" + std::to_string(failure->extended_code);
        text += ']';
        return DatabaseError{SqliteFailure{failure->kind, failure->extended_code, std::move(text)}};
    }
    text += ']';
    return DatabaseError::other(OtherErrorKind::general, std::move(text));
}

namespace {

// Writes foreign_keys_checked only when the whole attempt succeeds; on failure the caller's value
// stays as it was.
Result<Connection> open_checked(const std::filesystem::path& path, OpenAttempt attempt, ForeignKeyCheck when,
                                bool& foreign_keys_checked) {
    auto opened = Connection::open(path, kOpenFlags);
    if (!opened) return std::unexpected(diagnose_open_failure(opened.error(), path, OpenStep::open, attempt));
    // Held in an optional so that the fail lambda can close it early by resetting it.
    std::optional<Connection> connection(std::move(*opened));

    // The connection is closed before the diagnosis probes the files, so that
    // our own descriptors are not taken for another program's.
    auto fail = [&](OpenStep step, DatabaseError error) -> Result<Connection> {
        connection.reset();
        return std::unexpected(diagnose_open_failure(error, path, step, attempt));
    };

    // SQLite quietly falls back to read-only when the file cannot be written.
    auto read_only = connection->main_is_read_only();
    if (!read_only) return fail(OpenStep::read_only_fallback, read_only.error());
    if (*read_only) {
        // SQLite reported success here, so an error with its read-only code is built by hand to go
        // through the same diagnosis and retry path.
        return fail(OpenStep::read_only_fallback,
                    DatabaseError::sqlite(SQLITE_READONLY, std::string("SQLite opened the database read-only")));
    }
    // Set before the first query, so that the version check and all later steps wait for a busy
    // lock instead of failing at once.
    if (auto set = connection->set_busy_timeout(kBusyTimeout); !set) return fail(OpenStep::busy_timeout, set.error());
    // Only reads: a file from a newer program is refused before anything is written to it.
    if (auto checked = check_schema_version(*connection); !checked) {
        return fail(OpenStep::version_check, checked.error());
    }
    // The first write. Triggers never recurse: none of ours is written for it.
    if (auto pragmas = connection->execute_batch(
            "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=OFF;");
        !pragmas) {
        return fail(OpenStep::journal_mode, pragmas.error());
    }
    auto migrated = run_migrations(*connection, when);
    if (!migrated) return fail(OpenStep::migrations, migrated.error());
    // run_migrations returns whether it ran the foreign-key check, which depends on `when`.
    foreign_keys_checked = *migrated;
    return std::move(*connection);
}

}  // namespace

Result<Connection> open_database(const std::filesystem::path& path, OpenAttempt attempt) {
    bool checked = false;
    return open_checked(path, attempt, ForeignKeyCheck::always, checked);
}

namespace detail {

Result<Connection> open_with_retry(core::Clock& clock, const OpenRetryHooks& hooks) {
    const auto start = clock.monotonic_now();
    auto result = hooks.attempt(OpenAttempt::first());
    if (result) return result;
    DatabaseError kept = std::move(result.error());
    // The length of the last attempt serves as the estimate for the next one.
    auto last = clock.monotonic_now() - start;
    std::uint8_t retries = 0;

    while (true) {
        const auto probes = hooks.probe();
        const auto verdict = classify_probes(probes);
        // Held is retried whatever the error was. A clear verdict is retried only if the database
        // file itself opened and SQLite's refusal looked like a lock: the holder may have let go
        // between the attempt and the probe. Denied and failed verdicts end the loop.
        const bool retry = verdict == ProbeVerdict::held ||
                           (verdict == ProbeVerdict::clear && probes.db.kind == FileProbe::Kind::opened &&
                            lock_like_refusal(kept));
        if (!retry) break;
        // Stops when the pause and another attempt as long as the last would overrun the budget.
        // Attempts of 1 s, ignoring probe time, allow two retries: 1000 + 1000 + 750 and 2750 +
        // 1750 fit in 6000 ms, 4500 + 1750 does not. A first attempt that waited out the 5 s busy
        // timeout gets none.
        if ((clock.monotonic_now() - start) + last + kRetryPause > kRetryBudget) break;
        if (retries < 255) ++retries;
        // An empty stop token can never request a stop, so the pause cannot be cancelled through
        // it.
        clock.sleep_for(kRetryPause, std::stop_token{});
        const auto attempt_start = clock.monotonic_now();
        auto again = hooks.attempt(OpenAttempt::lock_retry(retries));
        last = clock.monotonic_now() - attempt_start;
        if (again) {
            logger<"storage">()->error("Database was held by another program; it opened on retry {} after {} ms", retries,
                            whole_millis(clock.monotonic_now() - start));
            return again;
        }
        // The caller gets the latest failure, whose diagnosis names the retry, not the first one.
        kept = std::move(again.error());
    }

    // A file without write permission is refused as it is: here that is the
    // permissions its owner chose, not a stray mark, so the mode is left alone.
    return std::unexpected(std::move(kept));
}

}  // namespace detail

namespace {

Result<Connection> open_checked_with_retry(const std::filesystem::path& path, const OpenOptions& options,
                                           ForeignKeyCheck when, bool& foreign_keys_checked) {
    core::SystemClock system_clock;
    core::Clock& clock = options.clock != nullptr ? *options.clock : system_clock;
    // The hooks capture by reference, so they are valid only during this call. The flag is set by
    // the attempt that succeeds.
    const detail::OpenRetryHooks hooks{
        [&](OpenAttempt attempt) { return open_checked(path, attempt, when, foreign_keys_checked); },
        [&path] { return probe_side_files(path); },
    };
    return detail::open_with_retry(clock, hooks);
}

}  // namespace

Result<Connection> open_database_with_retry(const std::filesystem::path& path, const OpenOptions& options) {
    bool checked = false;
    return open_checked_with_retry(path, options, ForeignKeyCheck::always, checked);
}

std::expected<LocalDatabase, DatabaseOpenError> open_local_database(const std::filesystem::path& data_dir,
                                                                    const OpenOptions& options) {
    auto path = data_dir / kDatabaseFileName;
    const auto marker = data_dir / kRunningMarkerName;
    std::error_code ec;
    // A marker that cannot be looked at counts as found: the check runs whole.
    const bool unclean = std::filesystem::exists(marker, ec) || ec;
    // After a clean end the check runs in the open only if a migration ran; an unclean end forces
    // it.
    const auto when = unclean ? ForeignKeyCheck::always : ForeignKeyCheck::when_migrated;
    bool checked = false;
    auto opened = open_checked_with_retry(path, options, when, checked);
    if (!opened) {
        // Must be worked out before the next line moves the error away. The schema refusal is
        // recognised by its text alone.
        const bool newer = opened.error().text().find(kNewerSchemaMarker) != std::string::npos;
        return std::unexpected(DatabaseOpenError{std::move(path), std::move(opened.error()), newer});
    }
    if (checked) {
        logger<"storage">()->info("Foreign keys checked at start ({})",
                                  unclean ? "the last run did not end cleanly" : "a migration ran");
    } else {
        logger<"storage">()->info("Foreign-key check left to the background: the last run ended cleanly");
    }
    if (!unclean) {
        // Creation must be exclusive, so an existing file is never overwritten. file_exists is
        // accepted because the marker is then in place, and other failures only warn: the database
        // is already open and usable.
        auto created = os::create_new_file(marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (!created && created.error() != std::errc::file_exists) {
            logger<"storage">()->warn("Could not write the running marker {}: {}", marker.string(),
                                      created.error().message());
        }
    }
    // Before anyone else gets the connection.
    seed_account_ledger(*opened);
    // `checked` travels with the paths so that the holder of the database can tell whether the
    // foreign-key check is still to be done.
    return LocalDatabase(std::move(*opened), LocalDatabase::StartMarks{std::move(path), marker, checked});
}

Result<void> check_foreign_keys_apart(const std::filesystem::path& database_file) {
    // Without the CREATE flag a missing file is an error instead of a new empty database. This
    // open has neither the retries nor the diagnosis of the main one.
    auto opened = ZV_TRY(Connection::open(database_file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    ZV_TRY(opened.set_busy_timeout(kBusyTimeout));
    return check_foreign_keys(opened);
}

}  // namespace zv::storage
