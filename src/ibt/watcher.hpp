#pragma once

// The iRacing telemetry folder watcher. One run watches one folder: it
// registers every .ibt file it finds, processes new files in growing batches
// (smallest first), follows the folder's change notifications, retries files
// that were deferred while the simulator held them, lists the folder again
// now and then to catch what the notifications missed, and puts back rows
// stranded in "processing". A run ends when the watchdog asks for a restart,
// when the notifications fail, or when it decides that it missed files; the
// watchdog then starts the next run.
//
// Automatic processing needs a signed-in user, the setting to process new
// files, and a user who has opened the file list once; files last modified
// before the pipeline was installed are left to the user's own commands.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "ibt/watcher_state.hpp"
#include "platform/folder_watch.hpp"
#include "storage/recordings/file_settings.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace zv::ibt {

// Every period and wait of a run; the defaults are the production values.
struct IbtWatcherConfig {
    // Change events held while the run is busy; more are dropped and flagged.
    std::size_t queue_capacity = 100;
    // Deferred retry and stranded-row recovery (and a listing after dropped events).
    std::chrono::milliseconds retry_period{30'000};
    // Listing of the folder that catches files the notifications missed.
    std::chrono::milliseconds reconcile_period{600'000};
    // Pause after the retry signal before the deferred files are tried.
    std::chrono::milliseconds retry_signal_delay{3'000};
    // Pause between two start-up batches.
    std::chrono::milliseconds batch_pause{1'000};
    // A path handled this recently is not handled again.
    std::chrono::milliseconds debounce{5'000};
    // A file modified more recently may still be written.
    std::chrono::seconds settle_age{10};
    // A row this long in "processing" without a claim is put back.
    std::chrono::seconds stranded_age{120};
    // A file the listing registers counts as missed when modified this long ago.
    std::chrono::seconds missed_age{120};
    // Start-up batches: the first, then every later one.
    std::size_t first_batch = 5;
    std::size_t later_batch = 20;
    // Deferred files tried per retry.
    std::size_t retry_batch = 5;
};

// One run on `folder`. `seen_generation` is the watchdog's restart generation
// read when the run was started; a change of it ends the run. Success asks
// for a new run (restart requested, or files missed); an error text is why
// the run failed. `state.watchdog` must be set.
core::async::Task<std::expected<void, std::string>> start_ibt_watcher(IbtWatcherState& state,
                                                                       std::filesystem::path folder,
                                                                       std::uint64_t seen_generation,
                                                                       IbtWatcherConfig config = {});

// Lists the folder, forgets "discovered" rows whose files are gone and
// registers what is new (it never processes). Gives the number of new files
// modified long enough ago that the notifications should have reported them.
core::async::Task<std::uint32_t> reconcile_ibt_folder(IbtWatcherState& state, std::filesystem::path folder,
                                                      IbtWatcherConfig config = {});

// Tries a few of the "discovered" files again, least recently tried first,
// when automatic processing is allowed and not paused.
core::async::Task<void> retry_deferred_files(IbtWatcherState& state, IbtWatcherConfig config = {});

}  // namespace zv::ibt
