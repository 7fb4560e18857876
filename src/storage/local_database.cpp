/*
 * Hands out the shared connection under a queued lock and closes it in order at quit. The copies
 * of a handle point to one State with the mutex, connection, start marks and marker flag, and each
 * Lock keeps that State alive. keep_running_marker has an effect only when called before close
 * reads the flag.
 */
#include "storage/local_database.hpp"

#include <asio/use_awaitable.hpp>

namespace zv::storage {

LocalDatabase::LocalDatabase(Connection connection) : state_(std::make_shared<State>(std::move(connection))) {}

LocalDatabase::LocalDatabase(Connection connection, StartMarks marks) : LocalDatabase(std::move(connection)) {
    state_->marks = std::move(marks);
}

std::optional<std::filesystem::path> LocalDatabase::foreign_key_check_left() const {
    if (!state_->marks || state_->marks->foreign_keys_checked) return std::nullopt;
    return state_->marks->database_file;
}

void LocalDatabase::keep_running_marker() const { state_->keep_marker.store(true, std::memory_order_release); }

LocalDatabase::Lock LocalDatabase::lock() const { return Lock(state_, state_->mutex.lock()); }

core::async::Task<LocalDatabase::Lock> LocalDatabase::lock_async() const { return lock_async(state_); }

core::async::Task<LocalDatabase::Lock> LocalDatabase::lock_async(std::shared_ptr<State> state) {
    // The mutex is reached through state, which moves into the Lock only after the wait has ended.
    auto guard = co_await state->mutex.async_lock(asio::use_awaitable);
    co_return Lock(std::move(state), std::move(guard));
}

std::optional<LocalDatabase::Lock> LocalDatabase::try_lock() const {
    auto guard = state_->mutex.try_lock();
    if (!guard) return std::nullopt;
    return Lock(state_, std::move(*guard));
}

Result<void> LocalDatabase::close() const {
    auto held = lock();
    Connection& connection = *held;
    if (connection.is_closed()) return {};
    // TRUNCATE leaves an empty log behind, so zarnel.db alone holds everything.
    Result<void> folded;
    auto busy = connection.query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) {
        folded = std::unexpected(busy.error());
    } else if (*busy != 0) {
        folded = std::unexpected(DatabaseError::other(OtherErrorKind::general,
                                                      "The write-ahead log could not be folded in: another "
                                                      "connection is reading"));
    }
    connection.close();
    // The marker goes only after the connection is closed, so a process that dies earlier leaves
    // it behind.
    if (state_->marks && !state_->keep_marker.load(std::memory_order_acquire)) {
        std::error_code ignored;
        std::filesystem::remove(state_->marks->running_marker, ignored);
    }
    return folded;
}

}  // namespace zv::storage
