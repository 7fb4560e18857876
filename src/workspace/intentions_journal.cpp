#include "workspace/intentions_journal.hpp"

#include "workspace/private_stores.hpp"
#include "core/hash.hpp"
#include "os/file.hpp"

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

// The key of a statement: ?1 owner, ?2 environment, ?3 workspace and, when
// given, ?4 operation.
std::expected<void, HostFailureKind> bind_journal_key(storage::Statement& statement, const core::OwnerScope& scope,
                                                      const core::Uuid* operation) {
    auto bound = statement.bind_all(scope.owner_id->to_string(), scope.environment, scope.workspace_id.to_string());
    if (bound && operation != nullptr) bound = statement.bind(4, operation->to_string());
    if (!bound) return journal_refusal(HostFailureKind::unavailable);
    return {};
}

// Opens and proves the journal for one operation of an owned scope.
std::expected<storage::Connection, HostFailureKind> journal_for(const fs::path& journal_folder,
                                                                const core::OwnerScope& scope) {
    auto connection = open_intentions_journal(journal_folder);
    if (!connection) return std::unexpected(connection.error());
    if (auto schema = check_intentions_schema(*connection); !schema) return std::unexpected(schema.error());
    if (!scope.owner_id) return journal_refusal(HostFailureKind::denied);
    return connection;
}

// One keyed statement that changes rows: how many it changed.
std::expected<int, HostFailureKind> change_intention(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                     const core::Uuid& operation, std::string_view sql,
                                                     std::optional<std::string_view> state) {
    auto connection = journal_for(journal_folder, scope);
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(sql);
    if (!statement) return journal_refusal(HostFailureKind::unavailable);
    if (auto bound = bind_journal_key(*statement, scope, &operation); !bound) return std::unexpected(bound.error());
    if (state && !statement->bind(5, *state)) return journal_refusal(HostFailureKind::unavailable);
    auto changed = statement->run();
    if (!changed) return journal_refusal(HostFailureKind::unavailable);
    return *changed;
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
    const auto application_id = connection.query_value<std::int64_t>("PRAGMA application_id");
    const auto user_version = connection.query_value<std::int64_t>("PRAGMA user_version");
    const auto sql = connection.query_optional<std::optional<std::string>>(
        "SELECT sql FROM sqlite_master WHERE type='table' AND name='intentions'");
    const auto objects = connection.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL");
    if (!application_id || !user_version || !sql || !objects || *application_id != kIntentionsApplicationId ||
        *user_version != 1 || !*sql || !**sql || ***sql != kIntentionsTableSql || *objects != 1) {
        return journal_refusal(HostFailureKind::unavailable);
    }
    return {};
}

std::expected<StoredIntention, HostFailureKind> read_intention(const fs::path& journal_folder,
                                                               const core::OwnerScope& scope,
                                                               const core::Uuid& operation) {
    auto connection = journal_for(journal_folder, scope);
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(
        "SELECT wire,digest,state FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4");
    if (!statement) return journal_refusal(HostFailureKind::unavailable);
    if (auto bound = bind_journal_key(*statement, scope, &operation); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return journal_refusal(HostFailureKind::unavailable);
    if (!*row) return journal_refusal(HostFailureKind::invalid_data);
    const auto wire = statement->get<std::string>(0);
    const auto digest = statement->get<std::string>(1);
    const auto state = statement->get<std::string>(2);
    if (!wire || !digest || !state) return journal_refusal(HostFailureKind::invalid_data);
    auto request = exercise_wire_from_json(*wire);
    if (!request || core::sha256_hex(*wire) != *digest || !validate_exercise_wire_request(*request) ||
        request->operation_id != operation || (*state != "dispatched" && *state != "prepared")) {
        return journal_refusal(HostFailureKind::invalid_data);
    }
    return StoredIntention{.request = std::move(*request), .dispatched = *state == "dispatched"};
}

std::expected<void, HostFailureKind> set_intention_state(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                         const core::Uuid& operation, bool dispatched) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation,
                         "UPDATE intentions SET state=?5 WHERE owner=?1 AND environment=?2 AND workspace=?3 AND "
                         "operation=?4",
                         dispatched ? "dispatched" : "prepared"),
        HostFailureKind::invalid_data);
}

std::expected<void, HostFailureKind> discard_prepared_intention(const fs::path& journal_folder,
                                                                const core::OwnerScope& scope,
                                                                const core::Uuid& operation) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation,
                         "DELETE FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4 "
                         "AND state='prepared'",
                         std::nullopt),
        HostFailureKind::denied);
}

std::expected<void, HostFailureKind> delete_intention(const fs::path& journal_folder, const core::OwnerScope& scope,
                                                      const core::Uuid& operation) {
    return exactly_one_change(
        change_intention(journal_folder, scope, operation,
                         "DELETE FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4",
                         std::nullopt),
        HostFailureKind::invalid_data);
}

std::expected<std::optional<ExerciseWireRequest>, HostFailureKind> find_dispatched_intention(
    const fs::path& journal_folder, const core::OwnerScope& scope, const core::Uuid& session_id,
    const core::Uuid& lap_id, std::uint32_t zone_index) {
    auto connection = journal_for(journal_folder, scope);
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(
        "SELECT operation FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND state='dispatched' "
        "ORDER BY operation");
    if (!statement) return journal_refusal(HostFailureKind::unavailable);
    if (auto bound = bind_journal_key(*statement, scope, nullptr); !bound) return std::unexpected(bound.error());
    std::optional<ExerciseWireRequest> candidate;
    while (true) {
        auto row = statement->step();
        if (!row) return journal_refusal(HostFailureKind::unavailable);
        if (!*row) break;
        const auto text = statement->get<std::string>(0);
        const auto operation = text ? core::parse_uuid(*text) : std::nullopt;
        if (!operation) return journal_refusal(HostFailureKind::invalid_data);
        auto intention = read_intention(journal_folder, scope, *operation);
        if (!intention) return std::unexpected(intention.error());
        const ExerciseWireRequest& request = intention->request;
        if (request.session_id != session_id || request.lap_id != lap_id || request.zone_index != zone_index) continue;
        if (candidate) return journal_refusal(HostFailureKind::busy);
        candidate = std::move(intention->request);
    }
    return candidate;
}

}  // namespace zv::workspace
