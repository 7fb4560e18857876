#pragma once

// Ties preparation programme activations to the recorded sessions they were
// driven in: files one link per pair, then applies each pending link of the
// signed-in account (the session's race link in the cloud and here, and the
// session's preparation phase). Runs from the sync cycle; every failure is
// logged and the link is taken up again on the next run.

#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::sync {

// Counted failures of one pair before the error line is logged.
inline constexpr std::uint32_t kSessionLinkAlarmAt = 5;
// Pairs whose failures are counted at once; further pairs go uncounted.
inline constexpr std::size_t kSessionLinkFailureKeys = 256;

core::async::Task<void> link_programme_sessions(SyncService& service);

// Counts one failure of the pair (live session, session) unless the error is
// one a later try is expected to clear; the count it reached, or none when
// the failure was not counted.
std::optional<std::uint32_t> note_session_link_failure(std::string_view live_session_id,
                                                       std::string_view session_id, const SyncError& error);
// The pair's counted failures so far.
std::uint32_t session_link_failures(std::string_view live_session_id, std::string_view session_id);

// A lap fraction in 0..1 as basis points (round half away from zero); none
// for anything else, also for non-finite numbers.
std::optional<std::uint16_t> fraction_to_basis_points(const core::Json& value);

}  // namespace zv::sync
