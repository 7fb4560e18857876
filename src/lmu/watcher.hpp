#pragma once

// The Le Mans Ultimate telemetry folder watcher. One run watches one folder:
// it registers every .duckdb file it finds, processes the new ones smallest
// first, follows the folder's change notifications, and on two timers retries
// the "discovered" files and lists the folder again to catch what the
// notifications missed. A run ends when the watchdog asks for a restart, when
// the notifications fail, or when it decides that it missed files; the
// watchdog then starts the next run.
//
// Automatic processing needs a signed-in user, the setting to process new
// files, and a user who has opened the file list once; files last modified
// before the pipeline was installed are left to the user's own commands.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "files/watcher_health.hpp"
#include "lmu/config.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/processing_job.hpp"
#include "lmu/watcher_state.hpp"
#include "storage/sealed.hpp"
#include "telemetry/io_error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::lmu {

// The watchdog's start of one run: refreshes the folder setting, resolves the
// folder (fails "Could not find LMU telemetry directory"), returns at once
// without a run while the folder does not exist, else marks the health record
// started, runs start_lmu_watcher and marks it stopped. A failure's text also
// becomes the watcher's last error. `watcher.watchdog` must be set.
core::async::Task<std::expected<void, std::string>> run_lmu_watcher(LmuWatcher& watcher, LmuWatcherConfig config = {});

// One run on `folder`. `seen_generation` is the watchdog's restart generation
// read when the run was started; a change of it ends the run. Success asks
// for a new run (restart requested, or files missed); an error text is why
// the run failed. `watcher.watchdog` must be set.
core::async::Task<std::expected<void, std::string>> start_lmu_watcher(LmuWatcher& watcher,
                                                                       std::filesystem::path folder,
                                                                       std::uint64_t seen_generation,
                                                                       LmuWatcherConfig config = {});

}  // namespace zv::lmu
