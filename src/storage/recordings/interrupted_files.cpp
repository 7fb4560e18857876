/*
 * Empties the "processing" state of both file tables, on the premise that no task is still working
 * on those rows. For each table three updates run in a fixed order: count the interruption, set
 * aside the rows that reached the limit, requeue the rest. Both tables share one transaction, and
 * the log lines are written after its commit.
 */
#include "storage/recordings/interrupted_files.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"

#include <array>

namespace zv::storage {

namespace {

// The statements of one table; the names come from this fixed list only.
struct InterruptedTable {
    std::string_view name;
    std::string_view count;
    std::string_view set_aside;
    std::string_view requeue;
};

// The table name is joined to the SQL as adjacent string literals, so the argument must itself be
// a literal.
#define ZV_INTERRUPTED_TABLE(table)                                                                         \
    InterruptedTable {                                                                                      \
        table, "UPDATE " table " SET interrupted_count = interrupted_count + 1 WHERE status = 'processing'", \
            "UPDATE " table " SET status = 'parse_error', error_message = ?1, error_code = NULL, "          \
            "updated_at = ?2 WHERE status = 'processing' AND interrupted_count >= 2",                       \
            "UPDATE " table " SET status = 'discovered', error_message = NULL, error_code = NULL, "         \
            "updated_at = ?1 WHERE status = 'processing'"                                                   \
    }

constexpr std::array kInterruptedTables{ZV_INTERRUPTED_TABLE("ibt_files"), ZV_INTERRUPTED_TABLE("lmu_files")};

#undef ZV_INTERRUPTED_TABLE

}  // namespace

Result<std::uint64_t> recover_interrupted_files(Connection& connection, const core::Clock& clock) {
    const std::string now = now_text(clock);
    auto tx = ZV_TRY(Transaction::begin(connection));
    std::uint64_t recovered = 0;
    std::array<int, kInterruptedTables.size()> set_aside_rows{};
    for (std::size_t i = 0; i < kInterruptedTables.size(); ++i) {
        const auto& table = kInterruptedTables[i];
        // Counting comes first so that the limit includes this interruption. A row at 0 goes to 1,
        // misses the limit of 2 and is requeued; if it is interrupted again it goes to 2 and is
        // set aside. mark_file_ready resets the count to 0.
        ZV_TRY(connection.execute(table.count));
        auto set_aside = ZV_TRY(connection.execute(table.set_aside, kInterruptedTwiceMessage, now));
        // Has to follow the set-aside step, because it takes every row still "processing" whatever
        // its count.
        auto requeued = ZV_TRY(connection.execute(table.requeue, now));
        set_aside_rows[i] = set_aside;
        // No row is counted twice: a row set aside is no longer "processing" when the requeue
        // runs.
        recovered += static_cast<std::uint64_t>(set_aside) + static_cast<std::uint64_t>(requeued);
    }
    ZV_TRY(tx.commit());
    // Logged once committed: a rolled-back run set nothing aside.
    for (std::size_t i = 0; i < kInterruptedTables.size(); ++i) {
        if (set_aside_rows[i] == 0) continue;
        core::log::logger<"setup">()->warn(
            "{} {} row(s) stopped Vodeviv while being read twice; set aside instead of re-queued", set_aside_rows[i],
            kInterruptedTables[i].name);
    }
    if (recovered > 0) {
        core::log::logger<"setup">()->info("Recovered {} file(s) from incomplete operations (processing → discovered)",
                                           recovered);
    }
    return recovered;
}

}  // namespace zv::storage
