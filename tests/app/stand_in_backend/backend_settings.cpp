// The program as the end-to-end suites run it against the loopback stand-in
// of the backend: the same app, with the backend and web app a build would
// configure taken from the environment the suite starts it with.
//
//   ZV_STAND_IN_ORIGIN, ZV_STAND_IN_KEY, ZV_STAND_IN_CA_FILE, ZV_STAND_IN_WEB_APP,
//   ZV_STAND_IN_ENGINEER_HOST, ZV_STAND_IN_ENGINEER_PORT, ZV_STAND_IN_ENGINEER_CA_FILE

#include "app/backend_settings.hpp"

#include <cstdlib>
#include <string>

namespace zv::app {

namespace {

std::string stand_in_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

BackendSettings backend_settings() {
    return BackendSettings{
        .origin = stand_in_value("ZV_STAND_IN_ORIGIN"),
        .publishable_key = stand_in_value("ZV_STAND_IN_KEY"),
        .ca_file = stand_in_value("ZV_STAND_IN_CA_FILE"),
        .web_app_origin = stand_in_value("ZV_STAND_IN_WEB_APP"),
        .engineer_production_host = stand_in_value("ZV_STAND_IN_ENGINEER_HOST"),
        .engineer_staging_host = {},
        .engineer_port = stand_in_value("ZV_STAND_IN_ENGINEER_PORT"),
        .engineer_ca_file = stand_in_value("ZV_STAND_IN_ENGINEER_CA_FILE"),
    };
}

}  // namespace zv::app
