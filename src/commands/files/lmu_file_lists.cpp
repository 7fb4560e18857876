/*
 * Two read-only queries behind one pattern: wait for the database lock, run the storage query, and
 * answer with its result as JSON text or with the database error as text.
 */
#include "commands/files/lmu_file_lists.hpp"

#include "storage/lock_watch.hpp"

#include <utility>

namespace zv::commands {

core::async::Task<CommandReply> get_lmu_file_counts(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    // Declared after the lock, so it is destroyed first, while the lock is still held.
    storage::DbHoldGuard hold("get_lmu_file_counts");
    auto counts = storage::count_lmu_files_by_status(*lock);
    if (!counts) co_return std::unexpected(database_error_text(std::move(counts.error())));
    co_return core::write_json(storage::to_json(*counts));
}

core::async::Task<CommandReply> get_lmu_files_paginated(storage::LocalDatabase database,
                                                        storage::LmuFileFilter filter) {
    auto lock = co_await database.lock_async();
    storage::DbHoldGuard hold("get_lmu_files_paginated");
    auto page = storage::query_lmu_files_page(*lock, filter);
    if (!page) co_return std::unexpected(database_error_text(std::move(page.error())));
    co_return core::write_json(storage::to_json(*page));
}

}  // namespace zv::commands
