#pragma once

// The two periodic jobs of the Le Mans Ultimate watcher that make up for what
// change notifications cannot give: the folder listing that forgets vanished
// "discovered" rows and registers unknown files, and the retry drain that
// processes "discovered" files a few at a time, least recently tried first.
// Once per application run, until it has gone through once, the drain first
// puts back the failed files whose laps earlier builds judged while the game
// had left them untimed.

#include "core/async.hpp"
#include "lmu/watcher_state.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zv::lmu {

// The encrypted setting whose presence says the untimed-lap re-check has run
// to the end once.
inline constexpr std::string_view kUntimedLapsRejudgedKey = "lmu.untimed_laps_rejudged";

// Lists `folder`, forgets "discovered" rows whose files are gone, registers
// what is new (it never processes) and notes the listing on the health
// record. Gives the number of new files modified long enough ago that the
// notifications should have reported them; 0 when the folder cannot be listed.
core::async::Task<std::uint64_t> reconcile_lmu_folder(LmuWatcher& watcher, std::filesystem::path folder,
                                                      LmuWatcherConfig config = {});

// When automatic processing is allowed and not paused: the untimed-lap
// re-check once per application run, then up to five "discovered" files that
// the game has let go of, least recently tried first.
core::async::Task<void> retry_discovered_lmu_files(LmuWatcher& watcher, LmuWatcherConfig config = {});

}  // namespace zv::lmu
