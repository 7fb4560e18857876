/*
 * Builds the long-lived sync service by moving the setup's strings and shared handles into its
 * members, and offers a helper that ends both server-directed waits.
 */
#include "sync/service.hpp"

#include <utility>

namespace zv::sync {

SyncService::SyncService(SyncServiceSetup setup)
    : db(std::move(setup.database)),
      state(std::move(setup.state)),
      backend(BackendConnectionSetup{
          .base_url = std::move(setup.base_url),
          .api_key = std::move(setup.api_key),
          .blocking = std::move(setup.blocking),
          .clock = setup.clock,
          .http = setup.http,
          .connectivity = std::move(setup.connectivity),
      }),
      uploads(setup.cycle_deadline) {}

// Each lock lasts only for its own statement, so the two are not held together.
void clear_server_holds(BackendConnection& backend, UploadBookkeeping& uploads) {
    backend.server_pause.lock()->reset();
    uploads.backfill_hold.lock()->reset();
}

}  // namespace zv::sync
