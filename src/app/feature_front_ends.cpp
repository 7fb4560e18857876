#include "app/feature_front_ends.hpp"

#include "live_host/car_location.hpp"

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
        const auto frame = live_host::read_live_observation(*service);
        return frame && !frame->replay_unknown && frame->replay_playing;
    }));
}

}  // namespace zv::app
