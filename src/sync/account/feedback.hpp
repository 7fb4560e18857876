#pragma once

// The user's written report to the backend: one row of its feedback table,
// sent with the signed-in account's usable token. Nothing is kept locally
// and nothing is retried.

#include "core/async.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace zv::sync {

// The most characters (code points) a report may hold once trimmed.
inline constexpr std::size_t kFeedbackMaxChars = 1500;

// Checks the text (trimmed of white space at both ends, not empty, at most
// kFeedbackMaxChars) before any token work, then sends it as a "bug" for the
// signed-in user. A 401 is classified, never acted on: the caller's user is
// not signed out here.
core::async::Task<std::expected<void, SyncError>> send_feedback(SyncService& service, std::string message);

}  // namespace zv::sync
