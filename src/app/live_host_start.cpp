#include "app/live_host_start.hpp"

#include "app/model_file_picker.hpp"

#include "callouts/callout_loop.hpp"

#include "kernel/live_analysis_worker.hpp"
#include "kernel/programme/live_objective.hpp"
#include "kernel/live_reads.hpp"
#include "programmes/program_result_writer.hpp"
#include "strategy/strategy_policy_commands.hpp"
#include "app/orderly_quit.hpp"
#include "programmes/action_commands.hpp"
#include "app/overlay_scene_window.hpp"
#include "app/overlay_window_commands.hpp"
#include "overlays/bridge/reference_line_worker.hpp"
#include "overlays/delivery/desktop_connection.hpp"
#include "app/services.hpp"
#include "app/overlay_editor_window.hpp"
#include "app/quit_gate.hpp"
#include "core/log_fmt.hpp"
#include "files/file_events.hpp"
#include "observation/demand_pass.hpp"
#include "observation/live_command_error.hpp"
#include "observation/live_commands.hpp"
#include "observation/live_service.hpp"
#include "observation/notice_preference.hpp"
#include "observation/voice_folder.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_host.hpp"
#include "programmes/button_watch.hpp"
#include "programmes/program_buttons.hpp"
#include "devices/input_routes.hpp"
#include "voice/voice_commands.hpp"
#include "voice/voice_host.hpp"
#include "voice/voice_start.hpp"

#include <expected>
#include <string>

namespace zv::app {

namespace {

using core::log::logger;
using observation::LiveCommandError;
using observation::LiveService;

// ---- places of the services whose subsystems plug in here ------------------------
// Until each exists nothing runs, logs or registers for it.

// The simulator control host state is built with empty tables and registered.
void register_sim_control_host() {}
// What the overlay bridge and the voice's native object read of live
// observation: one set, so that both see the gap views the bridge publishes.
std::optional<readout::OverlayLiveSources> overlay_live_sources(const std::shared_ptr<LiveService>& live) {
    if (!live || !live->analysis()) return std::nullopt;
    const auto& analysis = live->analysis();
    return readout::OverlayLiveSources{
        .published_status = [weak = std::weak_ptr<LiveService>(live)]() -> live::SharedStatus {
            const auto service = weak.lock();
            if (!service) return nullptr;
            return service->published_live_status();
        },
        .competition = analysis->competition(),
        .kernel = analysis->kernel(),
        .now_us = [clock = live->clock()] { return clock->now_us(); },
        .track_gaps = std::make_shared<readout::TrackGapView>(),
        .class_neighbours = std::make_shared<readout::ClassNeighbourSlot>()};
}

// The voice host opens in the prepared voice folder; the voice commands get
// their state either way, and the quit stops a host that opened.
void start_voice(shell::Shell& app, Services& services, const LiveHostInputs& inputs,
                 std::optional<readout::OverlayLiveSources> live) {
    auto state = std::make_shared<voice::VoiceCommandState>(voice::start_native_voice({
        .data_folder = inputs.data_folder,
        .clock = inputs.clock,
        .live = std::move(live),
        .make_ports = inputs.voice_ports,
    }));
    // The device listing lists the push-to-talk inputs of the process's routes.
    state->devices.input_routes = inputs.input_routes;
    // The model import asks the driver for the file through the shell's dialog.
    state->model_file_picker = std::make_shared<ShellModelFilePicker>(app);
    if (state->host) {
        register_service_stop(services, ServiceStop::voice_host, [host = state->host] { voice::stop_voice_host(*host); });
    }
    services.voice.host.place(std::move(state));
}
// The timing runtime is created with its voice observer and its own millisecond clock.
void create_timing_runtime(LiveService&) {}
// The overlay service starts here: the controller with the scene window over
// the simulator's, and, with live observation, the bridge that feeds it. It
// publishes its status to the front end; its hide closes the overlay windows;
// the quit hides the overlays and then stops the service within 200 ms.
void start_overlay_services(shell::Shell& app, Services& services, const std::shared_ptr<LiveService>& live,
                            std::optional<readout::OverlayLiveSources> sources,
                            const std::shared_ptr<overlays::SimWindowObserver>& observer,
                            const LiveHostInputs& inputs,
                            std::shared_ptr<overlays::ReferenceLineWorkerState> reference_line) {
    overlays::OverlayServiceParts parts;
    const auto interface_language = [&services]() -> std::optional<std::string> {
        auto language = services.shell_side.interface_language.get();
        if (!language) return std::nullopt;
        auto text = language->text.try_lock();
        if (!text) return std::nullopt;
        return std::string(**text);
    };
    parts.controller.window = OverlaySceneWindow::create(app, observer, interface_language);
    parts.controller.observe = [observer](core::SimulatorKind sim) { return observer->observe_overlay_window(sim); };
    if (sources) {
        parts.bridge = overlays::BridgeParts{
            .sources = std::move(*sources),
            .scenes = [&services]() -> std::expected<readout::SceneDocumentHandle, readout::SceneStoreError> {
                const auto scenes = services.overlays.scenes.get();
                if (!scenes) return std::unexpected(readout::SceneStoreError{});
                return scenes->scene_document_snapshot();
            },
            .controller = nullptr,
            .perf = nullptr,
        };
        // The frames compare laps with the reference the live objective commands freeze.
        parts.bridge->strategy_state = std::make_shared<readout::StrategyHostState>();
        parts.bridge->strategy_state->objectives = services.live.objective_host.get();
        parts.bridge->strategy_state->analysis = services.live.analysis_host.get();
        // The strategy widget's plan comes from the stored policy, evaluated beside the bridge.
        if (auto side = observation::live_strategy_side(live)) {
            parts.bridge->strategy = readout::StrategyWorkerParts{.side = std::move(*side)};
        }
        parts.bridge->strategy_policy = services.live.strategy_policy.get();
        parts.bridge->account_epoch = inputs.account_epoch;
        parts.bridge->reference_line = std::move(reference_line);
        // The call-outs run once per bridge pass, built once here; they hold the voice host weakly.
        std::weak_ptr<voice::VoiceHost> voice_host;
        if (auto voice_state = services.voice.host.get()) voice_host = voice_state->host;
        parts.bridge->callouts =
            callouts::make_callout_loop(std::make_shared<core::SystemClock>(), interface_language, voice_host);
        // With the overlays off and no live session the bridge rests until
        // the live status moves or the overlays are armed.
        if (live) {
            auto news = std::make_shared<core::WakeSignal>();
            live->publisher().notify_publications(news);
            parts.controller.armings = news;
            parts.bridge->news = std::move(news);
        }
    }
    auto service = overlays::OverlayService::start(std::move(parts));
    if (!service) {
        core::log::event(logger<"setup">(), core::log::Level::error, "Overlay service could not start",
                         {{"error", service.error()}});
        return;
    }
    (*service)->controller().set_status_listener([emit = shell::event_emitter(app)](const overlays::OverlayRuntimeStatus& status) {
        emit("divuved-overlay-status", overlays::overlay_runtime_status_json(status));
    });
    (*service)->set_window_closer([&app] {
        if (app.on_main_thread()) {
            close_overlay_windows(app);
        } else {
            app.post([&app] { close_overlay_windows(app); });
        }
    });
    // Hiding the overlays ends a placement in progress, with the reason the hide gives.
    if (auto editor = services.overlays.editor.get()) (*service)->set_editor_host(std::move(editor));
    services.overlays.service.place(*service);
    register_service_stop(services, ServiceStop::overlays_hidden,
                          [held = *service] { overlays::hide_overlays(held.get()); });
    register_service_stop(services, ServiceStop::overlay_controller,
                          [held = *service] { held->stop(std::chrono::milliseconds(200)); });
    // The shortcut needs the editor's window: without its watcher it stays unregistered.
    if (start_overlay_editor_window(services)) register_placement_shortcut(app, services);
}

// What the live demand owner asks of the overlays, through the scene store
// and the overlay service as it finds them at each pass, and which simulator
// is in front, as the simulator-window observer finds it.
observation::DemandOwnerInputs demand_owner_inputs(const Services& services,
                                                 const std::shared_ptr<overlays::SimWindowObserver>& observer) {
    observation::OverlayDemand overlays{
        .wanted =
            [&services] {
                const auto scenes = services.overlays.scenes.get();
                if (!scenes || !services.overlays.service.held()) return false;
                const auto document = scenes->scene_document_snapshot();
                return document && (*document)->enabled;
            },
        .arm =
            [&services] {
                const auto service = services.overlays.service.get();
                if (!service) return observation::OverlayArm::NoOverlayHost;
                return service->controller().arm() == overlays::ArmOutcome::Armed ? observation::OverlayArm::Armed
                                                                                  : observation::OverlayArm::Refused;
            },
        .hide_until_live_restart =
            [&services] { overlays::hide_overlays_until_live_restart(services.overlays.service.get().get()); },
        .rearm_after_live_restart =
            [&services] { overlays::overlay_controller_rearm_after_live_restart(services.overlays.service.get().get()); },
    };
    return {.overlays = std::move(overlays), .foreground = [observer] { return observer->foreground_simulator(); }};
}

// Steps 1 to 6: the live service, unless another host of the process has it.
std::shared_ptr<LiveService> build_live_service(LiveHostInputs& inputs) {
    bool expected = false;
    if (!inputs.live_owner_flag->compare_exchange_strong(expected, true)) {
        core::log::event(logger<"setup">(), core::log::Level::error,
                         "Live service unavailable; voice and overlay settings continue without it",
                         {{"error_code", observation::live_command_error_text(LiveCommandError::owner_busy)}});
        return nullptr;
    }
    auto service = std::make_shared<LiveService>(observation::LiveServiceParts{
        .source_factory = inputs.source_factory,
        .clock = inputs.clock,
        .settings = {},
        .start_thread = inputs.start_observer,
    });
    // The analysis worker starts with the service and installs its sink; without it there is no live service.
    auto analysis = kernel::LiveAnalysisWorker::start(inputs.start_analysis);
    if (!analysis) {
        core::log::event(logger<"setup">(), core::log::Level::error, "Live analysis worker could not start",
                         {{"error", analysis.error()}});
        return nullptr;
    }
    service->attach_analysis(std::move(*analysis));
    return service;
}

// The programme results writer "divuved-program-results", started with the
// live service: the kernel gets the sending end of its channel, the quit gate
// its thread. The error text when it cannot start.
std::expected<void, std::string> start_programme_results_writer(Services& services, LiveService& service,
                                                                LiveHostInputs& inputs) {
    if (!inputs.database) return std::unexpected(std::string("no local database"));
    auto channel = std::make_shared<kernel::ProgrammeResultChannel>();
    const std::shared_ptr<kernel::AnalysisKernel>& kernel = service.analysis()->kernel();
    programmes::ProgrammeWriterContext context{
        .results = channel,
        .database = *inputs.database,
        .kernel = kernel,
        .after_store = [&services] { programmes::programme_result_stored(services.programmes); },
        .clock = inputs.clock};
    ResultWriterThread writer;
    auto started = inputs.start_results_writer(
        [context = std::move(context), finished = writer.finished, abnormal = writer.ended_abnormally]() mutable {
            try {
                programmes::run_programme_result_writer(context);
            } catch (...) {
                abnormal->store(true, std::memory_order_release);
            }
            finished->store(true, std::memory_order_release);
        });
    if (!started) return std::unexpected(std::move(started.error()));
    writer.thread = std::move(*started);
    {
        const std::scoped_lock lock(kernel->mutex());
        kernel->state().programme_settlement.writer.emplace(channel);
    }
    auto slot = std::make_shared<LiveResultWriterSlot>();
    *slot->writer.lock() = std::move(writer);
    services.live.result_writer.place(std::move(slot));
    return {};
}

}  // namespace

std::shared_ptr<programmes::ProgrammeButtonHost> programme_button_host(Services& services) {
    return std::make_shared<programmes::RecordButtonHost>(services.programmes, [&services] {
        std::vector<programmes::ControlBinding> bindings;
        for (auto& control : voice::current_push_to_talk_control(services.voice)) {
            bindings.push_back({std::move(control.device_stable_id), std::move(control.control_id)});
        }
        return bindings;
    });
}

namespace {

// "divuved-program-buttons" on the evdev devices, registered for the
// bindings commands and stopped at quit.
void start_programme_button_listener(Services& services, const std::shared_ptr<programmes::ProgrammeBindingsState>& state,
                                     const std::shared_ptr<LiveService>& service,
                                     std::shared_ptr<devices::RouteRegistrar> routes,
                                     const std::shared_ptr<core::Clock>& clock) {
    // The hold the listener writes is the one the kernel's readers show; without a live kernel nobody shows it.
    std::shared_ptr<programmes::HoldStatusCell> hold;
    if (service && service->analysis() && service->analysis()->kernel()) {
        hold = service->analysis()->kernel()->hold_prompt();
    } else {
        hold = std::make_shared<programmes::HoldStatusCell>();
    }
    auto listener = std::make_shared<programmes::ProgrammeButtons>(
        state, std::move(routes), programme_button_host(services), std::move(hold), clock);
    if (auto started = listener->start(); !started) {
        logger<"program::bindings">()->error("[programme] the buttons' thread could not start: {}", started.error());
        return;
    }
    services.programmes.button_listener.place(listener);
    register_service_stop(services, ServiceStop::programme_button_listener, [listener] { listener->quit(); });
}

// The bindings that "program-bindings.json" holds (none when it is
// missing, too large, a link or invalid), placed for the programme commands.
void load_programme_bindings(Services& services, const std::filesystem::path& data_folder,
                             const std::shared_ptr<LiveService>& service, std::shared_ptr<devices::RouteRegistrar> routes,
                             const std::shared_ptr<core::Clock>& clock) {
    auto state = services.programmes.bindings.get();
    if (!state) {
        services.programmes.bindings.place(
            programmes::ProgrammeBindingsState::load(data_folder / programmes::kProgramBindingsFileName));
        state = services.programmes.bindings.get();
    }
    std::vector<programmes::ButtonWatch> watches;
    {
        const std::scoped_lock lock(state->mutex());
        watches = programmes::arm_programme_bindings(programmes::collect_programme_bindings(state->bindings()));
    }
    std::string bound;
    for (const auto& watch : watches) {
        if (!bound.empty()) bound += ',';
        bound += programmes::programme_button_action_text(watch.entry.action);
    }
    core::log::event(logger<"commands::program_bindings">(), core::log::Level::info,
                     "[programme] button bindings loaded", {{"bound", bound}});
    start_programme_button_listener(services, state, service, std::move(routes), clock);
}

}  // namespace

std::atomic<bool>& process_live_owner_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void build_live_host(shell::Shell& app, Services& services, LiveHostInputs inputs) {
    if (!inputs.input_routes) {
        inputs.input_routes = std::make_shared<devices::RouteRegistrar>(devices::evdev_device_source("/dev/input"),
                                                                         inputs.clock);
    }
    std::shared_ptr<LiveService> service = build_live_service(inputs);
    register_sim_control_host();
    if (service) {
        // Stint results that could not be stored would be lost without a word:
        // without the writer live observation does not run at all.
        if (auto started = start_programme_results_writer(services, *service, inputs); !started) {
            logger<"setup">()->error("Programme results writer unavailable; Live disabled: {}", started.error());
            service->shutdown_live();
            service.reset();
        }
    }

    // Steps 10 to 12: the telemetry notice is armed for this run when it is on.
    auto notice = observation::TelemetryNoticeState::load(inputs.data_folder / observation::kVoiceFolderName /
                                                        "voice-telemetry-notice-preference.json");
    const auto live_sources = overlay_live_sources(service);
    start_voice(app, services, inputs, live_sources);
    if (service) notice->arm(service->clock()->now_us());
    services.live.telemetry_notice.place(notice);

    load_programme_bindings(services, inputs.data_folder, service, inputs.input_routes, inputs.clock);
    if (service) create_timing_runtime(*service);
    // The overlay frames read the objective store the live objective commands keep, the
    // strategy policy slot and the reference-line worker, so these come before the overlays.
    std::shared_ptr<overlays::ReferenceLineWorker> reference_line_worker;
    auto reference_line = std::make_shared<overlays::ReferenceLineWorkerState>();
    if (service) {
        services.live.analysis_host.place(std::make_shared<kernel::AnalysisHostState>());
        services.live.objective_host.place(std::make_shared<kernel::ObjectiveHost>(inputs.account_epoch));
        services.live.strategy_policy.place(std::make_shared<strategy::StrategyPolicySlot>());
        auto started_worker = overlays::ReferenceLineWorker::start({.state = reference_line});
        if (started_worker) {
            reference_line_worker = std::move(*started_worker);
        } else {
            core::log::event(logger<"setup">(), core::log::Level::warn, "Overlay reference-line worker could not start",
                             {{"error", started_worker.error()}});
        }
    }
    const auto observer = std::make_shared<overlays::SimWindowObserver>(overlays::overlay_desktop());
    start_overlay_services(app, services, service, live_sources, observer, inputs, reference_line);

    if (!service) return;
    // The demand owner, then the service itself.
    auto owner = service->demand_owner();
    auto started = owner->start(
        [weak = std::weak_ptr<LiveService>(service), owner, inputs = demand_owner_inputs(services, observer)] {
            observation::run_live_demand_owner(weak, *owner, inputs);
        },
        inputs.start_demand_owner);
    if (!started) {
        core::log::event(logger<"setup">(), core::log::Level::warn, "Live demand owner could not start",
                         {{"error", started.error()}});
    }
    services.live.demand_owner.place(owner);
    services.live.service.place(service);
    register_service_stop(services, ServiceStop::live_demand_owner, [owner] {
        owner->stop_and_join_thread(std::chrono::steady_clock::time_point::max());
    });
    register_service_stop(services, ServiceStop::live_host, [service, reference_line_worker] {
        if (reference_line_worker) reference_line_worker->stop(overlays::kReferenceLineIdleWait);
        service->shutdown_live();
    });
}

observation::CarLocation read_car_location(const Services& services) {
    return observation::read_car_location(services.live.service.get().get());
}

std::function<bool()> driver_in_car_check(const Services& services) {
    return [&services] { return observation::driver_may_be_in_car(read_car_location(services)); };
}

}  // namespace zv::app
