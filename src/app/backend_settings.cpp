/*
 * Copies the build's constants into strings that the returned BackendSettings owns. The web app's
 * origin comes from the calibration build settings, so that both parts use one value; the other
 * fields come from the application's own.
 */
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
        .engineer_production_host = std::string(build::kEngineerProductionHost),
        .engineer_staging_host = std::string(build::kEngineerStagingHost),
        .engineer_port = std::string(build::kEngineerPort),
        .engineer_ca_file = std::string(build::kEngineerCaFile),
    };
}

}  // namespace zv::app
