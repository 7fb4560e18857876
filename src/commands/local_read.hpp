#pragma once

// What a command that only reads or changes the local database reaches: the
// database, the clock its times are read on, the shared signed-in state its
// account scope comes from, and the live account epoch a confirmed revision
// is checked against. Each piece keeps its own lifetime, so a command may
// hold the record past the caller.

#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "sync/service.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace zv::commands {

struct LocalRead {
    storage::LocalDatabase db;
    // The clock the service was given; it outlives the service.
    const core::Clock& clock;
    core::SharedSyncState state;
    std::shared_ptr<const std::atomic<std::uint64_t>> account_epoch;
};

inline LocalRead local_read_of(const sync::SharedSyncService& service) {
    return LocalRead{
        .db = service->db,
        .clock = service->backend.clock,
        .state = service->state,
        .account_epoch = std::shared_ptr<const std::atomic<std::uint64_t>>(service, &service->backend.account_epoch),
    };
}

}  // namespace zv::commands
