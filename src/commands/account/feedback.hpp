#pragma once

// submit_feedback: the user's written report to the backend. Its failure
// reaches the front end as the command error record itself (code and
// message), not as the record's JSON text.

#include "core/async.hpp"
#include "core/command_error.hpp"
#include "sync/service.hpp"

#include <expected>
#include <memory>
#include <string>

namespace zv::commands {

// Nothing on success; the command error of the send's SyncError otherwise.
// The service is held until the task has finished.
core::async::Task<std::expected<void, core::CommandError>> submit_feedback(std::shared_ptr<sync::SyncService> service,
                                                                           std::string message);

}  // namespace zv::commands
