#pragma once

// The application's one connection to zarnel.db behind one first-come,
// first-served lock. Copies share the same connection (reference counted; it
// closes when the last copy goes). Storage operations take the Connection&
// of a held Lock; they never lock by themselves, and a caller holds the lock
// for one operation or one transaction.

#include "core/async.hpp"
#include "core/fifo_mutex.hpp"
#include "storage/connection.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace zv::storage {

class LocalDatabase {
    struct State;

public:
    class Lock {
    public:
        Connection& connection() const { return state_->connection; }
        Connection& operator*() const { return state_->connection; }
        Connection* operator->() const { return &state_->connection; }
        // An earlier holder was unwound by an exception while holding the lock.
        bool poisoned() const { return guard_.poisoned(); }

    private:
        friend class LocalDatabase;
        Lock(std::shared_ptr<State> state, core::FifoMutex::Guard guard)
            : state_(std::move(state)), guard_(std::move(guard)) {}

        // Declared first so it is destroyed last: the guard releases the
        // mutex inside the state.
        std::shared_ptr<State> state_;
        core::FifoMutex::Guard guard_;
    };

    explicit LocalDatabase(Connection connection);

    // What the start-up open leaves with the connection: the marker file that
    // says this run has the database open, and whether the whole foreign-key
    // check was left for later.
    struct StartMarks {
        std::filesystem::path database_file;
        std::filesystem::path running_marker;
        bool foreign_keys_checked = true;
    };
    LocalDatabase(Connection connection, StartMarks marks);

    // zarnel.db when the open left its foreign-key check for later.
    std::optional<std::filesystem::path> foreign_key_check_left() const;
    // The marker stays after the close: the next start checks the file whole.
    void keep_running_marker() const;

    // Waits by blocking the thread: for the blocking pool and start-up code.
    Lock lock() const;
    // Waits as a coroutine on the runtime, in the same queue as blocking waiters.
    core::async::Task<Lock> lock_async() const;
    // Only when free and nobody is queued.
    std::optional<Lock> try_lock() const;

    // The last step of an orderly quit: waits its turn behind the holders
    // queued before it, folds the write-ahead log into zarnel.db and closes
    // the connection for every copy. Later holders get a connection that
    // refuses each call as closed. The close goes ahead when the checkpoint
    // fails (SQLite folds the log in again when it closes); the failure is
    // reported. The running marker goes with the close, unless it is to be
    // kept. A second close does nothing.
    Result<void> close() const;

private:
    // Takes the state by value so that a waiting coroutine keeps it alive
    // even if this handle goes away first.
    static core::async::Task<Lock> lock_async(std::shared_ptr<State> state);

    struct State {
        explicit State(Connection c) : connection(std::move(c)) {}
        core::FifoMutex mutex;
        Connection connection;
        std::optional<StartMarks> marks;
        std::atomic<bool> keep_marker{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace zv::storage
