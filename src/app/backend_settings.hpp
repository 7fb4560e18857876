#pragma once

// The hosted backend this program talks to and the web app it sends the user
// to: the settings of the build. The one definition lives in a library of its
// own (zv_app_backend), so that the end-to-end suites can link the same
// program against their stand-in of the backend.

#include <string>

namespace zv::app {

struct BackendSettings {
    // Origin of the backend, without a trailing slash; empty: not configured.
    std::string origin;
    std::string publishable_key;
    // The certificate authorities trusted for the backend; the system's when empty.
    std::string ca_file;
    // Origin of the web app (its device page approves sign-ins).
    std::string web_app_origin;
    // The remote engineer server: its hosts, its port as text (443 when
    // empty) and the authorities trusted for it (the system's when empty).
    std::string engineer_production_host;
    std::string engineer_staging_host;
    std::string engineer_port;
    std::string engineer_ca_file;
};

BackendSettings backend_settings();

}  // namespace zv::app
