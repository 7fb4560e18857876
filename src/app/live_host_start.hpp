#pragma once

// The live host: built once from the start-up hook, it turns the shared
// services into the running live machinery and registers what it made in the
// shell's state registry (the first registration of a type stays). It never
// fails as a whole: a part that cannot start is logged and skipped.

#include "devices/input_routes.hpp"
#include "live/runtime.hpp"
#include "observation/car_location.hpp"
#include "programmes/program_buttons.hpp"
#include "shell/shell.hpp"
#include "storage/local_database.hpp"
#include "voice/voice_start.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace zv::app {

struct Services;

// Set by the first live host of the process and never cleared.
std::atomic<bool>& process_live_owner_flag();

struct LiveHostInputs {
    std::filesystem::path data_folder;
    // Opens the simulators' sources (each behind the single-reader guard).
    std::shared_ptr<live::LiveSourceFactory> source_factory;
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    std::atomic<bool>* live_owner_flag = &process_live_owner_flag();
    live::ThreadStarter start_observer = live::default_thread_starter("live-observer");
    live::ThreadStarter start_demand_owner = live::default_thread_starter("live-demand-owner");
    live::ThreadStarter start_analysis = live::default_thread_starter("divuved-native-analysis");
    // Where closed programme stints are stored; without it live observation does not run.
    std::optional<storage::LocalDatabase> database = std::nullopt;
    live::ThreadStarter start_results_writer = live::default_thread_starter("divuved-program-results");
    // The signed-in account's epoch, which the live objective is kept under; none: no account.
    std::function<std::uint64_t()> account_epoch = {};
    // The process's input routes, which the programme's buttons and the
    // voice's push-to-talk share; none: routes over the evdev devices.
    std::shared_ptr<devices::RouteRegistrar> input_routes = nullptr;
    // The voice host's workers for the voice folder; none: no voice host.
    voice::VoicePortsMaker voice_ports = {};
};

// The live service exists only when its analysis worker and the programme
// results writer started: results that could not be stored would be lost.
// Registers, when the live service exists: the `LiveService`, its
// `LiveDemandOwner` and their stops at quit, the analysis host state, the
// live objective host and the strategy policy slot, and the programme results
// writer's thread in the `LiveResultWriterSlot` the quit gate waits on;
// always: the telemetry notice state, the voice command state (with the voice
// host and its stop at quit when it opened) and the programme bindings state.
void build_live_host(shell::Shell& app, Services& services, LiveHostInputs inputs);

// The programme's button host on the application's services: the programmes'
// record, with the voice's push-to-talk control.
std::shared_ptr<programmes::ProgrammeButtonHost> programme_button_host(Services& services);

// Where the driver's car is, from the live service the live host registered
// (none before it has run, or when it has none). Blocks up to about 200 ms.
observation::CarLocation read_car_location(const Services& services);

// The race-facts backfill's question, asked on the blocking pool: may the
// driver be in the car (pit stall or beyond)?
std::function<bool()> driver_in_car_check(const Services& services);

}  // namespace zv::app
