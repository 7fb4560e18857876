#include "storage/local_database.hpp"

#include <asio/use_awaitable.hpp>

namespace zv::storage {

LocalDatabase::LocalDatabase(Connection connection) : state_(std::make_shared<State>(std::move(connection))) {}

LocalDatabase::Lock LocalDatabase::lock() const { return Lock(state_, state_->mutex.lock()); }

core::async::Task<LocalDatabase::Lock> LocalDatabase::lock_async() const { return lock_async(state_); }

core::async::Task<LocalDatabase::Lock> LocalDatabase::lock_async(std::shared_ptr<State> state) {
    auto guard = co_await state->mutex.async_lock(asio::use_awaitable);
    co_return Lock(std::move(state), std::move(guard));
}

std::optional<LocalDatabase::Lock> LocalDatabase::try_lock() const {
    auto guard = state_->mutex.try_lock();
    if (!guard) return std::nullopt;
    return Lock(state_, std::move(*guard));
}

}  // namespace zv::storage
