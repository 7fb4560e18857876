#pragma once

// The Le Mans Ultimate live source: each read is one step. Closed, it tries at
// most once a second to open the game's shared memory; open, it waits briefly
// for the game's next update, copies it under the game's lock, checks that the
// game process is still the one it bound, and decodes the copy into a frame
// with its identity. It logs one-shot messages about what the game is doing and
// a one-minute read statistic.

#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "live/lmu/identity.hpp"
#include "live/source.hpp"

namespace zv::live {

// `clock` is the one the live clock counts on: it times the copy's deadline
// and the identity slots' stamps. Without `link` frames keep the identity of a
// new frame.
std::unique_ptr<LiveSource> open_lmu_source(std::shared_ptr<core::Clock> clock,
                                            std::optional<lmu::IdentityLink> link = std::nullopt);

}  // namespace zv::live
