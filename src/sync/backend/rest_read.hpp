#pragma once

// One read of a backend table, as the race and preparation reads send it.

#include "core/async.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <string>

namespace zv::sync {

// The body of a 2xx answer; a transport failure or an unreadable body is a
// Network error, any other status the error it classifies as.
core::async::Task<std::expected<std::string, SyncError>> send_table_read(SyncService& service, HttpRequest request);

}  // namespace zv::sync
