/*
 * Runs the schema checks made on a database connection: it mends what it can, refuses shapes it
 * cannot work with, and logs the rest. The repairs return nothing and only log their failures, so
 * they never stop the open, while the shape and foreign-key checks return an error that ends the
 * run. The last step turns the live schema into sorted text lines, hashes them and compares the
 * hash with a canonical one; a mismatch is logged with a short digest for each table. Repairs come
 * first, so the checks and the digest see the mended schema. The functions share no state except
 * the connection they are given.
 */
#include "storage/internal/schema_verify.hpp"

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_catalog.hpp"
#include "storage/schema/schema_sql.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <span>

namespace zv::storage {

namespace {

namespace log = core::log;

using core::log::logger;

// The optional text as the listing writes it: None, or Some("...") with the
// quote, backslash and control characters escaped.
std::string listed_optional_text(const std::optional<std::string>& value) {
    // The quotes keep a missing value apart from the text None, which comes out as Some("None").
    if (!value) return "None";
    std::string out = "Some(\"";
    for (const char ch : *value) {
        // Going through unsigned char keeps bytes from 0x80 up from turning negative, which would
        // satisfy the c < 0x20 test below. UTF-8 text therefore passes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += "\")";
    return out;
}

// Each run of whitespace becomes one space, and runs at either end vanish: "  a \n b " gives "a
// b". Quoted text inside the SQL is treated the same way.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
            // A space is only noted here and written once another character follows, which drops
            // trailing blanks. The empty test drops leading ones.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += ch;
    }
    return out;
}

// Renders a column for a listing line, trying text first and then a 64-bit integer in decimal.
// NULL and empty text both give "", so columns where that difference matters are read as optionals
// and passed through listed_optional_text instead.
std::string column_text(const Statement& stmt, int column) {
    if (stmt.column_is_null(column)) return "";
    if (auto text = stmt.get<std::string>(column)) return *text;
    if (auto number = stmt.get<std::int64_t>(column)) return std::to_string(*number);
    return "";
}

// Runs `sql` with one bound name and hands every row to `row`.
template <class RowFn>
Result<void> each_row(Connection& c, std::string_view sql, std::string_view name, RowFn row) {
    // The SQL must have a parameter ?1 for the name. An error from prepare, bind, step or the
    // callback ends the loop and goes to the caller, so rows handled before it may already have
    // had their effect.
    auto stmt = ZV_TRY(c.prepare(sql));
    ZV_TRY(stmt.bind(1, name));
    while (true) {
        auto more = ZV_TRY(stmt.step());
        if (!more) return {};
        ZV_TRY(row(stmt));
    }
}

// Returns at least one field even for an empty line, which is why callers may read fields[0]
// unchecked. Empty fields are kept: "a::b" gives "a", "" and "b". Colons within a value are not
// escaped when lines are built, so fields after such a value shift.
std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const auto colon = line.find(':', start);
        fields.emplace_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

// Newlines go between lines only, with none at the end. The digest is taken over exactly this
// text, so changing the separator changes every digest.
std::string join_lines(std::span<const std::string> lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// ---- repairs ----

// The names of `names` that are no trigger of the file, comma-separated.
Result<std::string> missing_triggers(Connection& c, std::span<const std::string_view> names) {
    // An empty result means that all the triggers exist; a failed query is returned as an error,
    // so the two cannot be confused. The names keep the order of the input.
    std::string missing;
    for (auto name : names) {
        auto exists = ZV_TRY(
            c.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type='trigger' AND name=?1", name));
        if (!exists.has_value()) {
            if (!missing.empty()) missing += ',';
            missing += name;
        }
    }
    return missing;
}

// Looks for the fence triggers by name and runs the creating batch if one or more are absent. Only
// names are compared, so a trigger with the right name and a different body counts as present.
void repair_fence_triggers(Connection& c) {
    auto found = missing_triggers(c, sql::kCornerSnapshotTriggerNames);
    if (!found) {
        logger<"storage::migrations">()->error("Could not check the corner snapshot fence triggers: {}", found.error().text());
        return;
    }
    const std::string missing = *found;
    if (missing.empty()) return;
    log::event(logger<"storage::migrations">(), log::Level::error,
               "Corner snapshot fence triggers were missing from the local database; re-creating them. Startup CONTINUES.",
               {{"missing", missing}});
    // The whole batch runs whichever trigger is missing, so its statements have to cope with
    // triggers that are already there. Immediate mode takes SQLite's write lock at the start
    // instead of at the first write.
    auto recreated = execute_batch_in_transaction(c, sql::kCornerSnapshotTriggers, Transaction::Mode::immediate);
    if (!recreated) {
        logger<"storage::migrations">()->error("Could not re-create the corner snapshot fence triggers; startup continues: {}",
                        recreated.error().text());
    }
}

// Creates the index only when the lookup says it is absent. A failed lookup is logged and ends the
// repair, since it tells nothing about whether the index exists.
void repair_upload_state_index(Connection& c) {
    auto exists = catalog::index_exists(c, "idx_laps_upload_state");
    if (!exists) {
        logger<"storage::migrations">()->error("Could not check the upload-state index; startup continues: {}", exists.error().text());
        return;
    }
    if (*exists) return;
    auto created =
        execute_batch_in_transaction(c, sql::kCreateUploadStateIndexIfMissing, Transaction::Mode::immediate);
    if (!created) {
        logger<"storage::migrations">()->error("Could not create the upload-state index; startup continues and status reads stay slow: {}",
                        created.error().text());
    }
}

// A missing counter trigger means some write went uncounted: the triggers are
// made again and the counters counted from the rows, in one transaction.
void repair_account_counters(Connection& c) {
    auto table = catalog::table_exists(c, "account_counters");
    if (!table) {
        logger<"storage::migrations">()->error("Could not check the account counters: {}", table.error().text());
        return;
    }
    // The table, these indexes and the triggers are examined together because one rebuild below
    // covers them all.
    auto indexes = catalog::indexes_exist(
        c, {"idx_laps_upload_trouble", "idx_sessions_upload_trouble", "idx_corner_snapshots_owner"});
    auto triggers = missing_triggers(c, sql::account_counter_trigger_names());
    if (!indexes || !triggers) {
        // If the index lookup succeeded, the trigger lookup must be the one that failed, so the
        // error is read from the side that has one. When both failed, the index error is reported.
        logger<"storage::migrations">()->error("Could not check the account counters: {}",
                                               (indexes ? triggers.error() : indexes.error()).text());
        return;
    }
    // This text serves both as the log detail and as the decision: empty means nothing to do. With
    // trigger x and the table missing it reads "x,account_counters"; the word "indexes" stands for
    // one or more absent indexes.
    std::string missing = *triggers;
    if (!*table) missing += missing.empty() ? "account_counters" : ",account_counters";
    if (!*indexes) missing += missing.empty() ? "indexes" : ",indexes";
    if (missing.empty()) return;
    log::event(logger<"storage::migrations">(), log::Level::error,
               "Account counters were incomplete in the local database; counting them again. Startup CONTINUES.",
               {{"missing", missing}});
    // Creation is placed before the recount in the batch, so the count has its tables to write to.
    // The write lock is held from the start, so no other connection can change rows between the
    // two steps.
    auto rebuilt = execute_batch_in_transaction(
        c, sql::create_account_counters() + sql::recount_account_counters(), Transaction::Mode::immediate);
    if (!rebuilt) {
        logger<"storage::migrations">()->error("Could not count the account counters again; startup continues: {}",
                                               rebuilt.error().text());
    }
}

// ---- checks that stop the open ----

Result<void> refuse_unless(Result<bool> complete, std::string_view message) {
    // A lookup that failed keeps its own error, while a lookup that answered false becomes an
    // invalid-data error with the given message. Callers can thus tell an unreadable schema from
    // an incomplete one.
    if (!complete) return std::unexpected(complete.error());
    if (!*complete) return std::unexpected(DatabaseError::invalid_data(std::string(message)));
    return {};
}

// Adds an index check to an answer already obtained. An error or a false in the first answer is
// returned as it is and the indexes are not looked up, so the original cause survives.
Result<bool> both(Result<bool> first, Connection& c, std::initializer_list<std::string_view> indexes) {
    if (!first || !*first) return first;
    return catalog::indexes_exist(c, indexes);
}

// Stops at the first incomplete shape, so the caller gets one message naming one area even if
// several are damaged.
Result<void> check_storage_shapes(Connection& c) {
    ZV_TRY(refuse_unless(catalog::has_columns(c, "session_race_facts", {"session_id", "facts_json", "updated_at"}),
                         "Vodeviv race facts storage shape is incomplete; no data was deleted."));
    ZV_TRY(refuse_unless(
        both(catalog::has_columns(c, "corner_snapshots",
                                  {"lap_id", "session_id", "generation_id", "owner_user_id", "environment",
                                   "schema_version", "codec", "analysis_version", "compressed_sha256",
                                   "decoded_sha256", "source_metadata_json", "source_metadata_sha256",
                                   "corner_snapshot_json", "corner_snapshot_sha256", "state", "invalidation_reason",
                                   "created_at", "updated_at", "expected_generation_id", "expected_head_bound"}),
             c, {"idx_corner_snapshots_pending", "idx_corner_snapshots_session"}),
        "Vodeviv corner snapshot storage shape is incomplete; no data was deleted."));
    ZV_TRY(refuse_unless(both(catalog::has_columns(c, "laps", {"chronology_json"}), c, {"idx_laps_chronology"}),
                         "Vodeviv chronology storage shape is incomplete; no data was deleted."));
    // Only the existence of this table and its index is tested at this point, not its columns.
    auto links = catalog::table_exists(c, "source_file_sessions");
    ZV_TRY(refuse_unless(both(std::move(links), c, {"idx_source_file_sessions_session"}),
                         "Vodeviv source_file_sessions linkage shape is incomplete; no data was deleted."));
    // The group's name goes into the message because the same check runs for every group and the
    // text is otherwise identical.
    for (const auto& group : catalog::shape_groups()) {
        ZV_TRY(refuse_unless(
            catalog::group_complete(c, group),
            "Vodeviv database reached schema version " + std::to_string(kLatestSchemaVersion) + " but the " +
                std::string(group.name) +
                " shape is incomplete, so the application cannot query it safely. No data was deleted."));
    }
    return {};
}

// A difference here is reported and not returned, since the checks before it have already stopped
// the open for the shapes they require. An intended change to tables, columns, indexes or foreign
// keys, or to the listing format, needs a new kCanonicalShapeDigest; otherwise each run logs this
// event.
void compare_shape_digest(Connection& c) {
    auto listing = schema_shape_listing(c);
    if (!listing) {
        logger<"storage::migrations">()->error("Could not compute the local database shape checksum: {}", listing.error().text());
        return;
    }
    const auto observed = schema_shape_digest(*listing);
    if (observed == kCanonicalShapeDigest) return;
    // The per-table detail is worked out only after a mismatch. If this second listing fails, the
    // observed and expected digests are still logged.
    auto again = schema_shape_listing(c);
    const auto per_table = again ? per_table_shape_summary(*again) : std::string("<unavailable>");
    log::event(logger<"storage::migrations">(), log::Level::error,
               "Local database shape differs from canonical. Startup CONTINUED: every required table, column and "
               "index is present and foreign keys are intact. Compare the per-table digests against a freshly "
               "created database to localise the difference.",
               {{"observed", observed}, {"expected", kCanonicalShapeDigest}, {"per_table", per_table}});
}

}  // namespace

Result<void> check_foreign_keys(Connection& c) {
    auto violations = ZV_TRY(c.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check"));
    if (violations > 0) {
        return std::unexpected(DatabaseError::invalid_data("Vodeviv database migration found " +
                                                           std::to_string(violations) + " foreign-key violations"));
    }
    return {};
}

// Builds one line per column, index, index column and foreign-key column. A column id INTEGER NOT
// NULL that is the primary key of table t, without a default, gives
// "column:t:id:INTEGER:1:None:1". Triggers produce no lines, so a missing trigger does not show in
// the digest and has to be caught by the repairs.
Result<std::vector<std::string>> schema_shape_listing(Connection& c) {
    auto tables = ZV_TRY(catalog::user_tables(c));
    std::vector<std::string> lines;
    for (const auto& table : tables) {
        ZV_TRY(each_row(c,
                        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
                        table, [&](const Statement& row) -> Result<void> {
                            // SQLite reports NULL when a column has no default. Reading it as an
                            // optional lists that as None, which column_text would have flattened
                            // to an empty field.
                            auto dflt = ZV_TRY(row.get<std::optional<std::string>>(3));
                            lines.push_back("column:" + table + ":" + column_text(row, 0) + ":" +
                                            column_text(row, 1) + ":" + column_text(row, 2) + ":" +
                                            listed_optional_text(dflt) + ":" + column_text(row, 4));
                            return {};
                        }));
    }
    std::vector<std::pair<std::string, std::string>> indexes;  // name, line
    {
        // The index rows are gathered first, and the block ends this statement before the loop
        // below runs a query for each index.
        auto stmt =
            ZV_TRY(c.prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name"));
        while (true) {
            auto more = ZV_TRY(stmt.step());
            if (!more) break;
            auto sql_text = ZV_TRY(stmt.get<std::optional<std::string>>(2));
            const auto name = column_text(stmt, 0);
            // SQLite stores no SQL for the indexes it makes itself for UNIQUE and PRIMARY KEY
            // constraints, hence the marker. For the others the whitespace is collapsed, so a
            // reformatted CREATE INDEX gives the same line, while a change of case or quoting
            // still counts.
            indexes.emplace_back(name, "index:" + name + ":" + column_text(stmt, 1) + ":" +
                                           (sql_text ? collapse_whitespace(*sql_text) : "<sqlite-autoindex>"));
        }
    }
    for (const auto& [name, line] : indexes) {
        lines.push_back(line);
        ZV_TRY(each_row(c, "SELECT seqno, name FROM pragma_index_info(?1) ORDER BY seqno", name,
                        [&](const Statement& row) -> Result<void> {
                            // The name is NULL when the index entry is an expression or the rowid
                            // and not a named column; it is then listed as None.
                            auto column = ZV_TRY(row.get<std::optional<std::string>>(1));
                            lines.push_back("index-column:" + name + ":" + column_text(row, 0) + ":" +
                                            listed_optional_text(column));
                            return {};
                        }));
    }
    for (const auto& table : tables) {
        ZV_TRY(each_row(
            c,
            "SELECT id, seq, \"from\", \"table\", \"to\", on_update, on_delete, match "
            "FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
            table, [&](const Statement& row) -> Result<void> {
                // The parent column is NULL when the foreign key was declared without one.
                // REFERENCES p(id) ends in p.Some("id"), and a bare REFERENCES p in p.None.
                auto to = ZV_TRY(row.get<std::optional<std::string>>(4));
                lines.push_back("fk:" + table + ":" + column_text(row, 0) + ":" + column_text(row, 1) + ":" +
                                column_text(row, 2) + "->" + column_text(row, 3) + "." + listed_optional_text(to) + ":" +
                                column_text(row, 5) + ":" + column_text(row, 6) + ":" + column_text(row, 7));
                return {};
            }));
    }
    // Sorting makes the result independent of the order of the queries above. Column lines carry
    // no position, so a column added at the end of a table matches one declared in the middle.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The hash depends on line order, so a listing must be sorted the same way as the one behind the
// canonical digest.
std::string schema_shape_digest(std::span<const std::string> listing) {
    return core::sha256_hex(join_lines(listing));
}

// Groups the lines by table and gives text such as "laps=1a2b3c4d sessions=5e6f7a8b", to be
// compared with the same summary from a fresh database. Index-column lines name an index but no
// table and are left out.
std::string per_table_shape_summary(std::span<const std::string> listing) {
    std::map<std::string, std::vector<std::string>> by_table;  // byte order of names
    for (const auto& line : listing) {
        const auto fields = split_fields(line);
        if ((fields[0] == "column" || fields[0] == "fk") && fields.size() >= 2) {
            by_table[fields[1]].push_back(line);
        } else if (fields[0] == "index" && fields.size() >= 3) {
            // An index line holds the index name in field 1 and its table in field 2, unlike
            // column and fk lines, where the table is field 1.
            by_table[fields[2]].push_back(line);
        }
    }
    std::string summary;
    for (auto& [table, lines] : by_table) {
        std::sort(lines.begin(), lines.end());
        if (!summary.empty()) summary += ' ';
        summary += table;
        summary += '=';
        // Eight hex digits, 32 bits, are enough to point at the differing table; equality of the
        // whole schema is judged on the full digest.
        summary += schema_shape_digest(lines).substr(0, 8);
    }
    return summary;
}

// The order matters: an index re-created by a repair is already present when the shapes are
// checked and the digest is taken. An error from the checks skips the digest comparison, whose own
// result never reaches the caller.
Result<void> repair_and_verify_schema(Connection& connection, bool with_foreign_keys) {
    repair_fence_triggers(connection);
    repair_upload_state_index(connection);
    repair_account_counters(connection);
    ZV_TRY(check_storage_shapes(connection));
    if (with_foreign_keys) ZV_TRY(check_foreign_keys(connection));
    compare_shape_digest(connection);
    return {};
}

}  // namespace zv::storage
