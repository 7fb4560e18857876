#pragma once

// The historical setup command: one setup operation of one historical
// session, checked whole before anything leaves the machine, run in the
// historical command frame (main window, strict scope and request id, the
// id admitted until 8 s from the start, raced against its cancel, the
// deadline and an account change) and sent through the setup transport.
// It answers the backend's checked reply or {"code", "outcome"}: outcome
// "uncertain" once a write or an abandon may have reached the backend.

#include "commands/historical/historical_gate.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "workspace/setup_request_rules.hpp"

#include <expected>
#include <string>

namespace zv::commands {

// The reply for the front end, or the failure object.
using HistoricalSetupAnswer = std::expected<core::Json, core::Json>;

core::async::Task<HistoricalSetupAnswer> get_historical_setup(workspace::HistoricalSetupRequest request,
                                                              std::string window_label, HistoricalServices services);

}  // namespace zv::commands
