#pragma once

// The product's live source factory: the simulator byte chooses that
// simulator's source, wrapped in the single-reader guard so that one process
// of ours per user reads live data.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "live/lmu/identity.hpp"
#include "live/runtime.hpp"

namespace zv::live {

// Starts the identity observer of a new Le Mans Ultimate source; none when the
// content registry did not load. The live host supplies it, since the observer
// runs on the host's asynchronous runtime.
using IdentityLinkStarter = std::function<std::optional<lmu::IdentityLink>()>;

// `fallback_dir` holds the reader lock when the system has no runtime folder;
// `clock` is the one the live clock counts on.
std::shared_ptr<LiveSourceFactory> simulator_source_factory(std::filesystem::path fallback_dir,
                                                            std::shared_ptr<core::Clock> clock,
                                                            IdentityLinkStarter start_identity_link);

}  // namespace zv::live
