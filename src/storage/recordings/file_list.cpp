/*
 * Turns a filter into SQL for one page of telemetry files, counts files by status and upload
 * state, and converts the filter, page and counts to JSON. A filter becomes a Conditions object
 * with clauses and parameters, which query_page uses twice: once for the total and once for the
 * rows. The iRacing and Le Mans Ultimate lists share that path but differ in their conditions,
 * sort tables and row mappers. The count functions group rows by status text first, then add
 * upload progress from a further statement. No state is kept between calls and no transaction is
 * opened, so the statements of one call can see different data unless the caller prevents writes
 * between them.
 */
#include "storage/recordings/file_list.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace zv::storage {

namespace {

// A status left out of this table would be refused in filters, and its iRacing rows would count
// only in the total.
constexpr std::array<TelemetryFileStatus, 8> kAllStatuses = {
    TelemetryFileStatus::discovered,         TelemetryFileStatus::processing,
    TelemetryFileStatus::ready,              TelemetryFileStatus::parse_error,
    TelemetryFileStatus::skipped,            TelemetryFileStatus::deleted_from_cloud,
    TelemetryFileStatus::skipped_too_large,  TelemetryFileStatus::skipped_too_many_laps,
};

// Exact match only, unlike parse_file_status, which reads any unknown text
// as "discovered".
std::optional<TelemetryFileStatus> exact_file_status(std::string_view text) {
    for (TelemetryFileStatus status : kAllStatuses) {
        if (file_status_text(status) == text) return status;
    }
    return std::nullopt;
}

// ---- filter JSON ----

constexpr std::array<std::string_view, 7> kFilterKeys = {
    "status", "errorsOnly", "skippedOnly", "limit", "offset", "search", "sortBy",
};

// Stops at the first field that is refused, so a caller gets either a complete filter or one
// error, not a partly filled filter.
std::expected<TelemetryFileFilter, core::JsonError> filter_from_json(const core::Json& value, std::string_view name) {
    const core::RecordShape shape{.name = name, .fields = kFilterKeys, .allow_array = false, .ignore_unknown = true};
    auto record = ZV_TRY(core::Record::read(value, shape));

    TelemetryFileFilter filter;
    auto status = ZV_TRY(record.get_optional<std::string>("status"));
    if (status) {
        // parse_file_status would turn a misspelled status into "discovered" and list the wrong
        // files, so the exact lookup is used and a miss becomes an error.
        filter.status = exact_file_status(*status);
        if (!filter.status) {
            // The accepted texts are handed to the error along with the refused one, in table
            // order.
            std::array<std::string_view, kAllStatuses.size()> names;
            for (std::size_t i = 0; i < kAllStatuses.size(); ++i) names[i] = file_status_text(kAllStatuses[i]);
            return std::unexpected(core::unknown_variant(*status, names));
        }
    }
    // A flag may be left out but, when present, must be a boolean (not null).
    for (auto [key, out] : {std::pair{"errorsOnly", &filter.errors_only}, std::pair{"skippedOnly", &filter.skipped_only}}) {
        // The raw value is looked up, rather than an optional one, so that an explicit null still
        // reaches read_bool. An absent key leaves the flag false.
        if (const core::Json* raw = record.find(key)) {
            auto flag = ZV_TRY(core::read_bool(*raw));
            *out = flag;
        }
    }
    // No range is imposed here, so a limit of 0 or a very large one passes on to query_page as it
    // came.
    for (auto [key, out] : {std::pair{"limit", &filter.limit}, std::pair{"offset", &filter.offset}}) {
        auto number = ZV_TRY(record.get_optional<std::uint32_t>(key));
        *out = number;
    }
    for (auto [key, out] : {std::pair{"search", &filter.search}, std::pair{"sortBy", &filter.sort_by}}) {
        auto text = ZV_TRY(record.get_optional<std::string>(key));
        *out = std::move(text);
    }
    return filter;
}

// The to_json overload for the record type is picked at compile time, so both kinds of page share
// the same outer keys while their file entries may differ.
template <class FileRecord>
core::Json page_json(const TelemetryFilePage<FileRecord>& page) {
    core::Json files = core::Json::array();
    for (const FileRecord& record : page.files) files.push_back(to_json(record));
    core::Json j = core::Json::object();
    j["files"] = std::move(files);
    j["total"] = page.total;
    j["hasMore"] = page.has_more;
    return j;
}

// ---- page query ----

constexpr std::string_view kSkippedCondition = "status IN ('skipped', 'skipped_too_large', 'skipped_too_many_laps')";

// A file that failed, a file stored without its too-large lap, or a file
// whose upload gave up.
std::string errors_condition(core::SimulatorKind kind) {
    // The outer parentheses are needed because the clause is joined to others with AND, which
    // binds tighter than OR. Without them the iRacing exclusion of "deleted_from_cloud" would
    // restrict only the first alternative, and a stuck deleted file could be listed.
    return fmt::format("(status = 'parse_error' OR (status = 'ready' AND error_code = 'LAP_TOO_LARGE') OR {} = 'stuck')",
                       upload_state_case_sql(kind));
}

struct SortKey {
    std::string_view key;
    std::string_view order;
};

// The sort keys each list accepts. The ORDER BY text always comes from
// these tables, never from the request.
constexpr std::array<SortKey, 5> kIbtSortKeys = {{
    {"date_asc", "file_modified_at ASC"},
    {"name_asc", "file_name ASC"},
    {"name_desc", "file_name DESC"},
    {"size_asc", "file_size_bytes ASC"},
    {"size_desc", "file_size_bytes DESC"},
}};
// "date_desc" has no entry in the table above, yet gives this order through the fallback.
constexpr std::string_view kIbtDefaultOrder = "file_modified_at DESC";

// Keys are compared character by character, so "file_name ASC" is found but "file_name asc" falls
// back to the default order.
constexpr std::array<SortKey, 13> kLmuSortKeys = {{
    {"date_asc", "file_modified_at ASC"},
    {"file_modified_at ASC", "file_modified_at ASC"},
    {"date_desc", "file_modified_at DESC"},
    {"file_modified_at DESC", "file_modified_at DESC"},
    {"name_asc", "file_name ASC"},
    {"file_name ASC", "file_name ASC"},
    {"name_desc", "file_name DESC"},
    {"file_name DESC", "file_name DESC"},
    {"size_asc", "file_size_bytes ASC"},
    {"file_size_bytes ASC", "file_size_bytes ASC"},
    {"size_desc", "file_size_bytes DESC"},
    {"file_size_bytes DESC", "file_size_bytes DESC"},
    {"discovered_at ASC", "discovered_at ASC"},
}};
// A request for "discovered_at DESC" is not in the table and reaches this same order as the
// fallback.
constexpr std::string_view kLmuDefaultOrder = "discovered_at DESC";

// An ORDER BY term cannot be passed as a bound parameter, so the text has to be spliced into the
// statement. An unmatched key is no error, and the request's own text is used only for the
// comparison.
template <std::size_t N>
std::string_view order_of(const std::optional<std::string>& sort_by, const std::array<SortKey, N>& keys,
                          std::string_view fallback) {
    if (sort_by) {
        for (const SortKey& k : keys) {
            if (k.key == *sort_by) return k.order;
        }
    }
    return fallback;
}

// The WHERE clause and its text parameters, numbered ?1, ?2, ... in order.
struct Conditions {
    // Joined with AND by where(), so a clause that contains OR must bring its own parentheses.
    std::vector<std::string> clauses;
    // The value at index i belongs to placeholder ?i+1. Reordering or removing entries after
    // bind() would attach values to the wrong clauses.
    std::vector<std::string> params;

    // A placeholder for a new parameter.
    std::string bind(std::string value) {
        // The value is stored before the size is read, so the first call returns "?1", which
        // matches SQLite's numbering from 1.
        params.push_back(std::move(value));
        return fmt::format("?{}", params.size());
    }
    void add_search(const std::optional<std::string>& search) {
        if (!search) return;
        // One pattern serves the three columns; % and _ in it stay wildcards.
        const std::string p = bind("%" + *search + "%");
        // With a status filter already holding ?1, a search for "spa" binds "%spa%" as ?2, and the
        // clause names ?2 three times. A match in one column is enough.
        clauses.push_back(fmt::format("(file_name LIKE {0} OR track_name LIKE {0} OR car_name LIKE {0})", p));
    }
    // Run once for each prepared statement, since bindings belong to the statement and not to this
    // object.
    Result<void> bind_params(Statement& stmt) const {
        for (std::size_t i = 0; i < params.size(); ++i) ZV_TRY(stmt.bind(static_cast<int>(i + 1), params[i]));
        return {};
    }
    std::string where() const {
        // An unfiltered Le Mans Ultimate request has no clauses, and a bare WHERE would be a
        // syntax error.
        if (clauses.empty()) return {};
        return fmt::format(" WHERE {}", fmt::join(clauses, " AND "));
    }
};

Conditions ibt_conditions(const IbtFileFilter& filter) {
    Conditions c;
    // Applied whatever else is set, so a filter that asks for status "deleted_from_cloud" gives an
    // empty page here.
    c.clauses.emplace_back("status != 'deleted_from_cloud'");
    // At most one of these: the first that is set.
    if (filter.errors_only) {
        c.clauses.push_back(errors_condition(core::SimulatorKind::iracing));
    } else if (filter.skipped_only) {
        c.clauses.emplace_back(kSkippedCondition);
    } else if (filter.status) {
        c.clauses.push_back("status = " + c.bind(std::string(file_status_text(*filter.status))));
    }
    c.add_search(filter.search);
    return c;
}

// The conditions narrow each other: status "ready" together with errors_only keeps ready files
// with a too-large lap or a stuck upload, and drops those with "parse_error".
Conditions lmu_conditions(const LmuFileFilter& filter) {
    Conditions c;
    if (filter.status) c.clauses.push_back("status = " + c.bind(std::string(file_status_text(*filter.status))));
    if (filter.errors_only) c.clauses.push_back(errors_condition(core::SimulatorKind::lmu));
    if (filter.skipped_only) c.clauses.emplace_back(kSkippedCondition);
    c.add_search(filter.search);
    return c;
}

// The kind, the conditions, the order and map_row must all belong to the same table. map_row reads
// the current row of the select below, whose column list is the kind's own columns followed by
// upload_state.
template <class FileRecord>
Result<TelemetryFilePage<FileRecord>> query_page(Connection& connection, core::SimulatorKind kind,
                                                 const TelemetryFileFilter& filter, const Conditions& conditions,
                                                 std::string_view order,
                                                 Result<FileRecord> (*map_row)(const Statement&)) {
    const bool ibt = kind == core::SimulatorKind::iracing;
    const std::string_view table = ibt ? "ibt_files" : "lmu_files";
    // Both statements use this same text, so the total counts exactly the rows the pages are cut
    // from.
    const std::string where = conditions.where();
    // With 250 matches and a limit of 100, has_more is true at offset 100 (200 < 250) and false at
    // offset 200 (300 is not below 250). A limit of 0 gives no files but still a total.
    const std::uint32_t limit = filter.limit.value_or(kDefaultFilePageLimit);
    const std::uint32_t offset = filter.offset.value_or(0);

    TelemetryFilePage<FileRecord> page;
    {
        auto count = ZV_TRY(connection.prepare(fmt::format("SELECT COUNT(*) FROM {}{}", table, where)));
        ZV_TRY(conditions.bind_params(count));
        auto row = ZV_TRY(count.step());
        // COUNT(*) gives one row even for an empty table, so a missing row is reported as an error
        // and not taken for a total of 0.
        if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
        auto total = ZV_TRY(count.get<std::uint32_t>(0));
        page.total = total;
    }

    // Limit and offset are bound like the filter's texts, after them.
    const std::size_t n = conditions.params.size();
    auto select = ZV_TRY(connection.prepare(
        fmt::format("SELECT {}, {} AS upload_state FROM {}{} ORDER BY {} LIMIT ?{} OFFSET ?{}",
                    ibt ? kIbtFileColumns : kLmuFileColumns, upload_state_case_sql(kind), table, where, order, n + 1,
                    n + 2)));
    ZV_TRY(conditions.bind_params(select));
    // Widened to signed 64 bits so that a large 32-bit value stays positive. SQLite reads a
    // negative LIMIT as no limit.
    ZV_TRY(select.bind(static_cast<int>(n + 1), static_cast<std::int64_t>(limit)));
    ZV_TRY(select.bind(static_cast<int>(n + 2), static_cast<std::int64_t>(offset)));
    while (true) {
        auto row = ZV_TRY(select.step());
        if (!row) break;
        auto record = ZV_TRY(map_row(select));
        page.files.push_back(std::move(record));
    }
    // In 64 bits: a large offset plus a large limit must not wrap around.
    page.has_more = std::uint64_t{offset} + limit < page.total;
    return page;
}

// ---- counts ----

std::uint32_t* counter_of(TelemetryFileCounts& counts, TelemetryFileStatus status) {
    switch (status) {
        case TelemetryFileStatus::discovered: return &counts.discovered;
        case TelemetryFileStatus::processing: return &counts.processing;
        case TelemetryFileStatus::ready: return &counts.ready;
        case TelemetryFileStatus::parse_error: return &counts.parse_error;
        case TelemetryFileStatus::skipped: return &counts.skipped;
        case TelemetryFileStatus::skipped_too_large: return &counts.skipped_too_large;
        case TelemetryFileStatus::skipped_too_many_laps: return &counts.skipped_too_many_laps;
        // Deleted files have no counter. Callers must check for null before writing, and the Le
        // Mans Ultimate count thereby leaves these rows out of its total as well.
        case TelemetryFileStatus::deleted_from_cloud: return nullptr;
    }
    return nullptr;
}

DatabaseError count_out_of_range(std::uint64_t value) {
    return DatabaseError::other(OtherErrorKind::out_of_range, "Integer " + std::to_string(value) + " out of range");
}

// Adds in 64 bits and refuses a sum beyond 32 bits instead of wrapping.
Result<void> add_count(std::uint32_t& into, std::uint32_t amount) {
    const std::uint64_t sum = std::uint64_t{into} + amount;
    // For 4294967295 plus 1 the sum is 4294967296 and is refused, whereas 32-bit addition would
    // have given 0. On refusal the counter keeps its old value.
    if (sum > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(count_out_of_range(sum));
    into = static_cast<std::uint32_t>(sum);
    return {};
}

// Keeps the status as raw text, because the two count functions treat an unknown text differently.
struct StatusGroup {
    std::string status;
    std::uint32_t count = 0;
};

// The statement must select the status text first and the count second. An empty table gives an
// empty list, not an error.
Result<std::vector<StatusGroup>> status_groups(Connection& connection, std::string_view sql) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    std::vector<StatusGroup> groups;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) return groups;
        StatusGroup group;
        RowReader r(stmt);
        r.read(0, group.status);
        r.read(1, group.count);
        // One check after both reads covers either column, and it comes before the group is added
        // to the list.
        if (r.error()) return std::unexpected(*r.error());
        groups.push_back(std::move(group));
    }
}

// Upload progress of the "ready" rows, in one statement.
Result<void> read_upload_progress(Connection& connection, core::SimulatorKind kind, TelemetryFileCounts& counts) {
    // A comparison is 1 or 0 in SQLite, so SUM counts the matching rows, and COALESCE turns the
    // NULL of an empty set into 0. Laps of every ready file that is not synced go to the pending
    // sum, stuck ones included: files with 10 laps synced, 5 pending and 3 stuck give 10 and 8.
    const std::string sql = fmt::format(
        "SELECT COALESCE(SUM(state = 'pending'), 0), COALESCE(SUM(state = 'synced'), 0), "
        "COALESCE(SUM(state = 'stuck'), 0), COALESCE(SUM(CASE WHEN state = 'synced' THEN laps ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN state = 'synced' THEN 0 ELSE laps END), 0) "
        "FROM (SELECT COALESCE(laps_count, 0) AS laps, {} AS state FROM {} WHERE status = 'ready')",
        upload_state_case_sql(kind), kind == core::SimulatorKind::iracing ? "ibt_files" : "lmu_files");
    auto stmt = ZV_TRY(connection.prepare(sql));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
    RowReader r(stmt);
    // The column numbers follow the order of the sums in the SELECT above, so the two must be
    // changed together.
    r.read(0, counts.upload_pending);
    r.read(1, counts.upload_synced);
    r.read(2, counts.upload_stuck);
    r.read(3, counts.total_laps);
    r.read(4, counts.pending_laps);
    if (r.error()) return std::unexpected(*r.error());
    return {};
}

// "discovered" files modified before the installation; with no installation
// time every one of them. Times are compared as times where SQLite can read
// both texts (installed_at may be datetime('now') text, file times RFC 3339),
// as registration does when it keeps a pre-install modification time.
constexpr std::string_view kIbtPreInstallSql =
    "WITH installation(at) AS (SELECT COALESCE((SELECT installed_at FROM ibt_settings ORDER BY id LIMIT 1), "
    "'9999-12-31')) "
    "SELECT COUNT(*) FROM ibt_files, installation WHERE status = 'discovered' AND "
    "COALESCE(julianday(file_modified_at) < julianday(installation.at), file_modified_at < installation.at)";

}  // namespace

// Absent options are written as null, but both flags are written as booleans, the only form
// filter_from_json accepts for them.
core::Json to_json(const TelemetryFileFilter& filter) {
    core::Json j = core::Json::object();
    j["status"] = filter.status ? core::Json(std::string(file_status_text(*filter.status))) : core::Json(nullptr);
    j["errorsOnly"] = filter.errors_only;
    j["skippedOnly"] = filter.skipped_only;
    j["limit"] = core::optional_json(filter.limit);
    j["offset"] = core::optional_json(filter.offset);
    j["search"] = core::optional_json(filter.search);
    j["sortBy"] = core::optional_json(filter.sort_by);
    return j;
}

// This and the Le Mans Ultimate reader differ only in the name given to the record shape.
std::expected<TelemetryFileFilter, core::JsonError> ibt_file_filter_from_json(const core::Json& value) {
    return filter_from_json(value, "IbtFileFilter");
}

std::expected<TelemetryFileFilter, core::JsonError> lmu_file_filter_from_json(const core::Json& value) {
    return filter_from_json(value, "LmuFileFilter");
}

core::Json to_json(const TelemetryFilePage<IbtFileRecord>& page) { return page_json(page); }
core::Json to_json(const TelemetryFilePage<LmuFileRecord>& page) { return page_json(page); }

core::Json to_json(const TelemetryFileCounts& counts) {
    core::Json j = core::Json::object();
    j["total"] = counts.total;
    j["discovered"] = counts.discovered;
    j["processing"] = counts.processing;
    j["ready"] = counts.ready;
    j["syncing"] = counts.syncing;
    j["synced"] = counts.synced;
    j["parseError"] = counts.parse_error;
    j["syncError"] = counts.sync_error;
    j["skippedTooLarge"] = counts.skipped_too_large;
    j["skippedTooManyLaps"] = counts.skipped_too_many_laps;
    j["skipped"] = counts.skipped;
    j["preInstallDiscovered"] = counts.pre_install_discovered;
    j["totalLaps"] = counts.total_laps;
    j["pendingLaps"] = counts.pending_laps;
    j["uploadPending"] = counts.upload_pending;
    j["uploadSynced"] = counts.upload_synced;
    j["uploadStuck"] = counts.upload_stuck;
    return j;
}

Result<TelemetryFilePage<IbtFileRecord>> query_ibt_files_page(Connection& connection, const IbtFileFilter& filter) {
    // Only the short sort keys are known here. A written-out key such as "file_name ASC" gives the
    // default order, though the Le Mans Ultimate list accepts it.
    return query_page<IbtFileRecord>(connection, core::SimulatorKind::iracing, filter, ibt_conditions(filter),
                                     order_of(filter.sort_by, kIbtSortKeys, kIbtDefaultOrder), &map_ibt_file_row);
}

Result<TelemetryFilePage<LmuFileRecord>> query_lmu_files_page(Connection& connection, const LmuFileFilter& filter) {
    return query_page<LmuFileRecord>(connection, core::SimulatorKind::lmu, filter, lmu_conditions(filter),
                                     order_of(filter.sort_by, kLmuSortKeys, kLmuDefaultOrder), &map_lmu_file_row);
}

Result<TelemetryFileCounts> count_ibt_files_by_status(Connection& connection) {
    TelemetryFileCounts counts;
    // Deleted rows are left out by the query itself, since the loop adds each group to the total
    // before looking at its status.
    auto groups = ZV_TRY(status_groups(
        connection, "SELECT status, COUNT(*) FROM ibt_files WHERE status != 'deleted_from_cloud' GROUP BY status"));
    for (const StatusGroup& group : groups) {
        // A status text outside the known ones counts only in the total.
        ZV_TRY(add_count(counts.total, group.count));
        if (auto status = exact_file_status(group.status)) {
            // Plain assignment is enough because each text forms one group and an exact match ties
            // each counter to one text. With 3 "ready" rows and 2 of an unknown status, ready is 3
            // and total is 5.
            if (std::uint32_t* counter = counter_of(counts, *status)) *counter = group.count;
        }
    }
    ZV_TRY(read_upload_progress(connection, core::SimulatorKind::iracing, counts));
    // julianday() gives NULL for a text it cannot read, and only then are the raw texts compared.
    // As text, an RFC 3339 time would sort after a datetime('now') time of the same day whatever
    // the hour, because "T" sorts after a space.
    auto before_install = ZV_TRY(connection.query_value<std::uint32_t>(kIbtPreInstallSql));
    // These files are already part of the discovered count, so they are not added to the total
    // again.
    counts.pre_install_discovered = before_install;
    return counts;
}

Result<TelemetryFileCounts> count_lmu_files_by_status(Connection& connection) {
    TelemetryFileCounts counts;
    auto groups = ZV_TRY(status_groups(connection, "SELECT status, COUNT(*) FROM lmu_files GROUP BY status"));
    for (const StatusGroup& group : groups) {
        // An unknown text reads as "discovered" and adds to it, so the rows
        // that really are "discovered" are not overwritten by it.
        if (std::uint32_t* counter = counter_of(counts, parse_file_status(group.status))) {
            // With 4 "discovered" rows and 2 of an unknown status, both groups reach the same
            // counter, and discovered ends at 6.
            ZV_TRY(add_count(*counter, group.count));
            ZV_TRY(add_count(counts.total, group.count));
        }
    }
    // pre_install_discovered keeps its initial 0, as no query fills it for this kind.
    ZV_TRY(read_upload_progress(connection, core::SimulatorKind::lmu, counts));
    return counts;
}

}  // namespace zv::storage
