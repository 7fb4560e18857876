#pragma once

// Sessions recorded while nobody was signed in get an owner only on proof:
// the cloud is asked which of them it holds for the signed-in account (and
// which it holds as deleted), and exactly those are given the account. The
// check succeeds at most once per sign-in; after a failure it waits a while
// before it is tried again under the same sign-in.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"

#include <cstddef>
#include <cstdint>

namespace zv::sync {

// Ids per verification request.
inline constexpr std::size_t kAdoptionBatchSize = 200;

// The sync cycle's first data step, run with the cycle's pins and account.
// Gives back the number of sessions adopted (0 when the check was not due or
// failed; a failure is logged, never returned). Nothing is adopted when the
// account changed while the cloud was asked.
core::async::Task<std::uint32_t> adopt_unowned_sessions_from_cloud(SyncService& service, AccountPins pins,
                                                                   core::AccountKey account);

}  // namespace zv::sync
