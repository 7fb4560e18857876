#pragma once

// The IPC commands of the dashboard integration. Each acts for the main
// window alone ("forbidden" for any other, checked first) and needs a
// registered dashboard service ("unavailable" without one, always so in this
// release). Pairing and reading the configuration are written out for when a
// service is registered; the switch, status, revocation and opening are not
// part of this release and refuse.

#include "app/command_row.hpp"
#include "app/dashboard/service.hpp"
#include "core/json.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app::dashboard {

// Ok only for the window labelled exactly "main"; else "forbidden".
std::expected<void, std::string> require_main_window(std::string_view window_label);

// Two fresh version-4 UUIDs as 32 lower-case hexadecimal digits each, joined.
std::string new_dashboard_credential();

// Issues a fresh credential, stores it in the trust file, then takes it into
// force; answers the connection details or a refusal code ("unavailable",
// "disabled", "invalidLocalPath", or the trust file's error).
std::expected<core::Json, std::string> pair_dashboard(DashboardService& service);

// The configuration in force, or "unavailable" when the state is poisoned.
std::expected<core::Json, std::string> get_dashboard_config(DashboardService& service);

}  // namespace zv::app::dashboard

namespace zv::app {

// Their rows, for the command table.
std::vector<CommandRow> dashboard_command_rows();

}  // namespace zv::app
