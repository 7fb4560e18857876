#pragma once

// Objects left in the object store by uploads or cloud deletes that failed
// part-way: their keys wait in the orphan queue, and each sync cycle deletes
// a few of the signed-in user's through presigned deletes, oldest first,
// removing the rows that worked and counting a retry on the rest.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::int64_t kOrphanCandidateRows = 200;
inline constexpr std::size_t kOrphansPerPass = 10;
inline constexpr std::chrono::seconds kOrphanPassDeadline{90};

// The lap id of a queued key: its last path segment (the whole key without a
// "/") must be a UUID text followed by ".json.gz"; the id keeps its case.
std::expected<std::string, SyncError> orphan_lap_id(std::string_view r2_key);

// The sync cycle's orphan step, run with the cycle's pins. Signed out, it
// does nothing; it never fails its caller. It stops where it is once its
// deadline passes (a request in flight is abandoned, its row unchanged) or
// once the account changed.
core::async::Task<void> clean_r2_orphans(SyncService& service, AccountPins pins);

}  // namespace zv::sync
