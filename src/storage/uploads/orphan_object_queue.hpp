#pragma once

// The object keys queued for deletion after an upload or a cloud delete
// failed part-way (r2_orphan_queue): the sync cycle's orphan pass reads the
// oldest rows, removes the ones it deleted and counts a retry on the rest.
// Rows are queued by enqueue_r2_orphan (storage/deletion_marks.hpp).

#include "storage/connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zv::storage {

// From this many failed attempts a row is no longer selected; it stays in the table.
inline constexpr std::int64_t kOrphanRetryLimit = 5;

struct QueuedOrphan {
    std::int64_t id = 0;
    std::string r2_key;
    std::string user_id;
    std::string reason;
    std::int64_t retry_count = 0;

    friend bool operator==(const QueuedOrphan&, const QueuedOrphan&) = default;
};

// Up to `limit` rows below the retry limit, oldest first (queue order within
// one second), of every user.
Result<std::vector<QueuedOrphan>> queued_orphans(Connection& connection, std::int64_t limit);

// Rows changed: 0 when the row is gone already.
Result<int> remove_queued_orphan(Connection& connection, std::int64_t id);
Result<int> count_orphan_retry(Connection& connection, std::int64_t id);

}  // namespace zv::storage
