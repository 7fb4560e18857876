#pragma once

// The two action commands of the history browser, run in the historical
// command frame: the calendar command links a cloud session to a race of
// the calendar or unlinks it, the share command shares a session with
// teams, suggests it to one, asks for a receipt or retires a share. Each
// answers the backend's checked reply or the action error object
// {"error", "outcome"}: "uncertain" once the request may have reached the
// backend, else "notApplied"; a refusal of the backend keeps its own.

#include "commands/historical/historical_gate.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "workspace/calendar_records.hpp"
#include "workspace/share_records.hpp"

#include <expected>
#include <string>

namespace zv::commands {

// The reply, or the error object.
using HistoricalActionReply = std::expected<core::Json, core::Json>;

core::async::Task<HistoricalActionReply> mutate_historical_calendar(workspace::HistoricalCalendarRequest request,
                                                                    std::string window_label,
                                                                    HistoricalServices services);

core::async::Task<HistoricalActionReply> apply_historical_share(workspace::HistoricalShareRequest request,
                                                                std::string window_label, HistoricalServices services);

}  // namespace zv::commands
