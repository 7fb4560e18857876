/*
 * Reads the queue of stored objects still to be deleted and settles its rows one at a time by id.
 * A caller takes a batch, then for each row either removes it or adds one to its retry count; that
 * count is what keeps a row out of later batches.
 */
#include "storage/uploads/orphan_object_queue.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

namespace zv::storage {

namespace {

// created_at has whole seconds; the row id keeps rows queued within one second in queue order.
constexpr std::string_view kQueuedOrphans =
    "SELECT id, r2_key, user_id, reason, retry_count FROM r2_orphan_queue WHERE retry_count < ?1 "
    "ORDER BY created_at ASC, id ASC LIMIT ?2";
constexpr std::string_view kRemoveOrphan = "DELETE FROM r2_orphan_queue WHERE id = ?1";
// A row at 4 goes to 5 here, and because 5 < 5 is false the select above skips it from then on.
constexpr std::string_view kCountRetry = "UPDATE r2_orphan_queue SET retry_count = retry_count + 1 WHERE id = ?1";

}  // namespace

Result<std::vector<QueuedOrphan>> queued_orphans(Connection& connection, std::int64_t limit) {
    auto stmt = ZV_TRY(connection.prepare(kQueuedOrphans));
    ZV_TRY(stmt.bind_all(kOrphanRetryLimit, limit));
    return read_rows<QueuedOrphan>(stmt, [](RowReader& r, QueuedOrphan& row) {
        r.read(0, row.id);
        r.read(1, row.r2_key);
        r.read(2, row.user_id);
        r.read(3, row.reason);
        r.read(4, row.retry_count);
    });
}

Result<int> remove_queued_orphan(Connection& connection, std::int64_t id) {
    return connection.execute(kRemoveOrphan, id);
}

Result<int> count_orphan_retry(Connection& connection, std::int64_t id) { return connection.execute(kCountRetry, id); }

}  // namespace zv::storage
