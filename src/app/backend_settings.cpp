#include "app/backend_settings.hpp"

#include "app/build_settings.hpp"
#include "calibration/build_settings.hpp"

namespace zv::app {

BackendSettings backend_settings() {
    return BackendSettings{
        .origin = std::string(build::kBackendOrigin),
        .publishable_key = std::string(build::kPublishableKey),
        .ca_file = std::string(build::kBackendCaFile),
        .web_app_origin = std::string(calibration::build::kWebAppOrigin),
    };
}

}  // namespace zv::app
