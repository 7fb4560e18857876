#pragma once

// Whether a backend function already speaks the corner generation contract:
// an authenticated OPTIONS request whose answer must name the contract. Only
// a backend that does takes corner generations; one that does not yet is
// waited for like any backend that is not ready.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <expected>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kCornerSnapshotContractHeader = "x-divuved-corner-snapshot-contract";
inline constexpr std::string_view kCornerSnapshotContract = "divuved-corner-snapshot-v1";
inline constexpr std::string_view kCornerSnapshotPath = "/functions/v1/desktop-sync-corner-snapshot";
inline constexpr std::chrono::seconds kGenerationProbeTimeout{5};
// The wait after an answer without the contract.
inline constexpr std::uint64_t kGenerationNotReadySeconds = 60;

// Whether the headers carry the contract header exactly once, with exactly
// the contract's name.
bool carries_generation_contract(const HeaderList& headers);

// Ready on a 2xx answer carrying the contract header exactly once with
// exactly the contract's name. No answer at all is Network and counts as a
// failed request; any other answer is BackendNotReady (60 s) and leaves the
// connectivity record alone. A failed token read is returned unchanged.
core::async::Task<std::expected<void, SyncError>> probe_generation_backend(SyncService& service,
                                                                          const AccountPins& pins,
                                                                          std::string_view path);

}  // namespace zv::sync
