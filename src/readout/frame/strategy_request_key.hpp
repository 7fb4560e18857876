#pragma once

// The key of a strategy request: what the worker's latest-request slot is
// keyed by and what the frame step's readout checks a published plan against.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/owner_scope.hpp"
#include "live/publisher.hpp"

namespace zv::readout {

inline constexpr std::size_t kStrategyRequestKeyMaxBytes = 512;

// The key of the request for `frame` under `owner` with the policy of
// `policy_revision`; none without a session, or past 512 bytes.
std::optional<std::string> strategy_request_key(const core::OwnerScope& owner, const live::LiveStatusDto& frame,
                                                std::uint64_t policy_revision);

}  // namespace zv::readout
