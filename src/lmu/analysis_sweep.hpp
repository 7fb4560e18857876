#pragma once

// Once per start of the application, Le Mans Ultimate files whose stored laps
// come from an older lap analysis are put back into the queue and processed
// again, a few at a time with pauses in between, one file at a time, so that
// the sweep never competes with the user's own work. A pass that ends without
// a failure records the generation it reached, and later starts do nothing
// until the analysis changes again.

#include "core/async.hpp"
#include "files/file_events.hpp"
#include "lmu/file_processing.hpp"
#include "storage/sealed.hpp"
#include "files/locked_file.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::lmu {

// Encrypted setting holding the generation of the last complete pass, as decimal text.
inline constexpr std::string_view kAnalysisSweepMarkerKey = "analysis_sweep:v1";

struct AnalysisSweepTiming {
    std::chrono::milliseconds start_delay{90'000};
    std::chrono::milliseconds batch_pause{30'000};
    // The wait between two looks at the pause flag.
    std::chrono::milliseconds paused_poll{30'000};
    std::size_t batch_size = 5;
};

struct AnalysisSweepInputs {
    explicit AnalysisSweepInputs(LmuFileServices file_services) : files(std::move(file_services)) {}

    // Empty: no application; the runs emit nothing.
    files::EventEmitter app;
    // Database, claims and activity of each file's run.
    LmuFileServices files;
    // Set while automatic sync is paused; the sweep only reads it.
    std::shared_ptr<const std::atomic<bool>> paused;
    // Unseals the marker setting.
    storage::MachineIdSource machine_id = storage::system_machine_id();
    // Every sleep of the sweep; the runtime's timer in production.
    files::LockedFileWait sleep = files::runtime_wait();
};

// The marker as a generation: blanks around it removed, an optional leading
// plus sign, decimal digits only, within 32 bits; none otherwise.
std::optional<std::uint32_t> parse_analysis_sweep_marker(std::string_view text);

// The task body; it ends with its pass, or at once when the marker says the
// current generation was swept already. Failures are only logged.
core::async::Task<void> run_lmu_analysis_sweep(AnalysisSweepInputs inputs, AnalysisSweepTiming timing = {});

}  // namespace zv::lmu
