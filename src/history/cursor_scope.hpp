#pragma once

// The owner scope carried inside a cursor of the local history pages, so a
// page is never continued under another account or workspace than the one
// that started it.

#include "core/json.hpp"
#include "core/owner_scope.hpp"

#include <expected>
#include <string_view>

namespace zv::history {

// JSON text of an object with exactly the keys ownerId (UUID text or null),
// environment, workspaceId (UUID text) and accountEpoch, or the array of
// those four values in that order. An unknown, repeated or missing key is an
// error, as is a malformed UUID.
std::expected<core::OwnerScope, core::JsonError> read_cursor_scope(std::string_view text);

}  // namespace zv::history
