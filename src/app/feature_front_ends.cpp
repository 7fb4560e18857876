#include "app/feature_front_ends.hpp"

#include "app/overlay_window_commands.hpp"
#include "observation/car_location.hpp"
#include "observation/live_service.hpp"

#include <memory>

namespace zv::app {

void place_feature_front_ends(Services& services, shell::Shell& shell) {
    services.programmes.front_end.place(std::make_shared<programmes::ProgrammeFrontEnd>(programmes::ProgrammeFrontEnd{
        .data_folder = [&shell] { return shell.app_data_dir(); },
        .emit = shell::event_emitter(shell),
    }));
    // A replay is what the newest frame the analysis took says; without one, live.
    services.programmes.controller.place(std::make_shared<programmes::ProgrammeController>([&services] {
        const auto service = services.live.service.get();
        if (!service) return false;
        const auto frame = observation::read_live_observation(*service);
        return frame && !frame->replay_unknown && frame->replay_playing;
    }));
    // The overlays read the live host as they find it at each call; the two car-place enumerations share their order.
    services.overlays.front_end.place(std::make_shared<overlays::OverlayFrontEnd>(overlays::OverlayFrontEnd{
        .live_frame = [&services]() -> std::optional<overlays::PlacementFrame> {
            const auto live = services.live.service.get();
            if (!live) return std::nullopt;
            return overlays::copy_live_frame_snapshot(live->publisher(), live->clock()->now_us());
        },
        .car_location =
            [&services] {
                return static_cast<overlays::CarLocation>(observation::read_car_location(services.live.service.get().get()));
            },
        .monitor_names =
            [](const Invocation& call) {
                return call.app != nullptr ? shell_monitor_names(*call.app) : overlays::FriendlyNames{};
            },
    }));
}

}  // namespace zv::app
