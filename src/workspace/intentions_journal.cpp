#include "workspace/intentions_journal.hpp"

#include "workspace/private_store_files.hpp"
#include "core/hash.hpp"
#include "os/file.hpp"
#include "core/try.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zv::workspace {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telemetry::HostFailureKind;

constexpr std::array<std::string_view, 4> kJournalFileSuffixes{"", "-journal", "-wal", "-shm"};

std::unexpected<HostFailureKind> journal_refusal(HostFailureKind kind) { return std::unexpected(kind); }

// A journal file: free of links, and when it exists a file within 2 MiB.
bool is_usable_journal_file(const fs::path& path) {
    if (!path_free_of_reparse_links(path)) return false;
    const auto status = os::link_status(path);
    if (!status) return status.error() == std::errc::no_such_file_or_directory;
    return status->kind != os::FileKind::folder && status->kind != os::FileKind::link &&
           status->size <= kIntentionsJournalMaxBytes;
}

// The journal key of an owned scope.
storage::IntentionKey journal_key(const core::OwnerScope& scope) {
    return storage::IntentionKey{scope.owner_id->to_string(), scope.environment, scope.workspace_id.to_string()};
}

// Opens and proves the journal for one operation of an owned scope.
std::expected<storage::Connection, HostFailureKind> journal_for(const fs::path& journal_folder,
                                                                const core::OwnerScope& scope) {
    auto connection = ZV_TRY(open_intentions_journal(journal_folder));
    ZV_TRY(check_intentions_schema(connection));
    if (!scope.owner_id) return journal_refusal(HostFailureKind::denied);
    return connection;
}

// One keyed change of the operation's row: how many rows it changed.
template <class Change>
std::expected<int, HostFailureKind> change_intention(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                     const core::Uuid& operation, Change change) {
    auto connection = ZV_TRY(journal_for(journal_folder, scope));
    auto changed = change(connection, journal_key(scope), operation.to_string());
    if (!changed) return journal_refusal(HostFailureKind::unavailable);
    return *changed;
}

// A row that proves itself: its wire readable, digested by `digest`, valid,
// and in one of the two states.
std::expected<StoredIntention, HostFailureKind> proved_intention(const storage::IntentionRow& row) {
    const auto& [wire, digest, state] = row;
    if (!wire || !digest || !state) return journal_refusal(HostFailureKind::invalid_data);
    auto request = exercise_wire_from_json(*wire);
    if (!request || core::sha256_hex(*wire) != *digest || !validate_exercise_wire_request(*request) ||
        (*state != "dispatched" && *state != "prepared")) {
        return journal_refusal(HostFailureKind::invalid_data);
    }
    return StoredIntention{.request = std::move(*request), .dispatched = *state == "dispatched"};
}

std::expected<void, HostFailureKind> exactly_one_change(std::expected<int, HostFailureKind> changed,
                                                        HostFailureKind otherwise) {
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return journal_refusal(otherwise);
    return {};
}

}  // namespace

bool path_free_of_reparse_links(const fs::path& path) {
    std::error_code ec;
    fs::path step = fs::absolute(path, ec).lexically_normal();
    if (ec) return false;
    while (true) {
        const auto status = os::link_status(step);
        if (!status) {
            if (status.error() != std::errc::no_such_file_or_directory) return false;
        } else if (status->kind == os::FileKind::link) {
            return false;
        }
        if (!step.has_relative_path()) return true;
        step = step.parent_path();
    }
}

std::expected<storage::Connection, HostFailureKind> open_intentions_journal(const fs::path& journal_folder) {
    const fs::path database = journal_folder / kIntentionsDatabase;
    for (const std::string_view suffix : kJournalFileSuffixes) {
        if (!is_usable_journal_file(journal_folder / (database.filename().string() + std::string(suffix)))) {
            return journal_refusal(HostFailureKind::unavailable);
        }
    }
    auto connection = storage::Connection::open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!connection || !connection->set_busy_timeout(100ms) ||
        !connection->execute_batch("PRAGMA trusted_schema=OFF; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; "
                                   "PRAGMA max_page_count=512;")) {
        return journal_refusal(HostFailureKind::unavailable);
    }
    return std::move(*connection);
}

std::expected<void, HostFailureKind> check_intentions_schema(storage::Connection& connection) {
    const auto [application_id, user_version, sql, objects] = storage::read_intentions_schema(connection);
    if (!application_id || !user_version || !sql || !objects || *application_id != kIntentionsApplicationId ||
        *user_version != 1 || !*sql || !**sql || ***sql != kIntentionsTableSql || *objects != 1) {
        return journal_refusal(HostFailureKind::unavailable);
    }
    return {};
}

std::expected<StoredIntention, HostFailureKind> read_intention(const fs::path& journal_folder,
                                                               const core::OwnerScope& scope,
                                                               const core::Uuid& operation) {
    auto connection = ZV_TRY(journal_for(journal_folder, scope));
    auto row = storage::read_intention_row(connection, journal_key(scope), operation.to_string());
    if (!row) return journal_refusal(HostFailureKind::unavailable);
    if (!*row) return journal_refusal(HostFailureKind::invalid_data);
    auto intention = ZV_TRY(proved_intention(**row));
    if (intention.request.operation_id != operation) return journal_refusal(HostFailureKind::invalid_data);
    return intention;
}

std::expected<StoredIntention, HostFailureKind> prepare_intention(const fs::path& journal_folder,
                                                                  const core::OwnerScope& scope,
                                                                  const ExerciseWireRequest& request) {
    auto connection = ZV_TRY(open_intentions_journal(journal_folder));
    ZV_TRY(check_intentions_schema(connection));
    // Immediate, so that the look for a kept row and the insert are one step
    // against any other writer of the file; every way out but the commit
    // rolls back.
    auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::immediate);
    if (!transaction) return journal_refusal(HostFailureKind::unavailable);
    if (!scope.owner_id) return journal_refusal(HostFailureKind::denied);
    const storage::IntentionKey key = journal_key(scope);

    std::optional<StoredIntention> dispatched_match;
    std::optional<StoredIntention> equal_match;
    std::optional<HostFailureKind> refused;
    auto listed = storage::read_scope_intentions(connection, key, [&](storage::IntentionRow row) {
        auto intention = proved_intention(row);
        if (!intention) {
            refused = intention.error();
            return false;
        }
        const ExerciseWireRequest& kept = intention->request;
        if (intention->dispatched && kept.session_id == request.session_id && kept.lap_id == request.lap_id &&
            kept.zone_index == request.zone_index) {
            if (dispatched_match) {
                refused = HostFailureKind::busy;
                return false;
            }
            dispatched_match = *intention;
        }
        if (is_same_exercise(kept, request)) equal_match = std::move(*intention);
        return true;
    });
    if (!listed) return journal_refusal(HostFailureKind::unavailable);
    if (refused) return journal_refusal(*refused);
    if (dispatched_match) return std::move(*dispatched_match);
    if (equal_match) return std::move(*equal_match);

    const auto rows = storage::count_intentions(connection);
    if (!rows) return journal_refusal(HostFailureKind::unavailable);
    if (*rows >= kIntentionsJournalMaxRows) return journal_refusal(HostFailureKind::busy);
    const std::string wire = exercise_wire_to_json(request);
    if (wire.size() > kExerciseWireMaxBytes) return journal_refusal(HostFailureKind::too_large);
    if (!storage::insert_prepared_intention(connection, key, request.operation_id.to_string(), wire,
                                            core::sha256_hex(wire)) ||
        !transaction->commit()) {
        return journal_refusal(HostFailureKind::unavailable);
    }
    return StoredIntention{.request = request, .dispatched = false};
}

std::expected<void, HostFailureKind> set_intention_state(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                         const core::Uuid& operation, bool dispatched) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation,
                         [dispatched](storage::Connection& connection, const storage::IntentionKey& key,
                                      const std::string& id) {
                             return storage::set_intention_state_row(connection, key, id,
                                                                     dispatched ? "dispatched" : "prepared");
                         }),
        HostFailureKind::invalid_data);
}

std::expected<void, HostFailureKind> discard_prepared_intention(const fs::path& journal_folder,
                                                                const core::OwnerScope& scope,
                                                                const core::Uuid& operation) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation, storage::delete_prepared_intention_row),
        HostFailureKind::denied);
}

std::expected<void, HostFailureKind> delete_intention(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                      const core::Uuid& operation) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation, storage::delete_intention_row),
        HostFailureKind::invalid_data);
}

std::expected<std::optional<ExerciseWireRequest>, HostFailureKind> find_dispatched_intention(
    const fs::path& journal_folder, const core::OwnerScope& scope, const core::Uuid& session_id,
    const core::Uuid& lap_id, std::uint32_t zone_index) {
    auto connection = ZV_TRY(journal_for(journal_folder, scope));
    std::optional<ExerciseWireRequest> candidate;
    std::optional<HostFailureKind> refused;
    auto listed = storage::read_dispatched_intentions(connection, journal_key(scope), [&](storage::Result<std::string> text) {
        const auto operation = text ? core::parse_uuid(*text) : std::nullopt;
        if (!operation) {
            refused = HostFailureKind::invalid_data;
            return false;
        }
        auto intention = read_intention(journal_folder, scope, *operation);
        if (!intention) {
            refused = intention.error();
            return false;
        }
        const ExerciseWireRequest& request = intention->request;
        if (request.session_id != session_id || request.lap_id != lap_id || request.zone_index != zone_index) {
            return true;
        }
        if (candidate) {
            refused = HostFailureKind::busy;
            return false;
        }
        candidate = std::move(intention->request);
        return true;
    });
    if (!listed) return journal_refusal(HostFailureKind::unavailable);
    if (refused) return journal_refusal(*refused);
    return candidate;
}

}  // namespace zv::workspace
