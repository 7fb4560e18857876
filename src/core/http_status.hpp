#pragma once

// The standard reason phrases of HTTP status codes, for messages that name a
// status the way a server's status line does ("403 Forbidden").

#include <optional>
#include <string_view>

namespace zv::core {

// The registered phrase of `status`; none for a code without one.
std::optional<std::string_view> http_reason_phrase(long status);

}  // namespace zv::core
