#include "app/feature_front_ends.hpp"

#include <memory>

namespace zv::app {

void place_feature_front_ends(Services& services, shell::Shell& shell) {
    services.programmes.front_end.place(std::make_shared<programmes::ProgrammeFrontEnd>(programmes::ProgrammeFrontEnd{
        .data_folder = [&shell] { return shell.app_data_dir(); },
        .emit = shell::event_emitter(shell),
    }));
}

}  // namespace zv::app
