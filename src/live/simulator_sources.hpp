#pragma once

// The product's live source factory: the simulator byte chooses that
// simulator's source, wrapped in the single-reader guard so that one process
// of ours per user reads live data.

#include <filesystem>
#include <memory>

#include "live/runtime.hpp"

namespace zv::live {

// `fallback_dir` holds the reader lock when the system has no runtime folder.
std::shared_ptr<LiveSourceFactory> simulator_source_factory(std::filesystem::path fallback_dir);

}  // namespace zv::live
