#pragma once

// A row of the authorisation suites' case tables: a change made to a good
// JSON reply and the error the changed reply must give (none: accepted).

#include "core/json.hpp"
#include "engineer/remote_mcp_common.hpp"

#include <functional>
#include <string>

namespace zv::engineer {

struct JsonChangeCase {
    std::string what;
    std::function<void(core::Json&)> change;
    RemoteStatus expected;
};

inline const RemoteStatus kChangeAccepted;
inline const RemoteStatus kChangeRefusedAsProtocol = RemoteMcpError::invalid_protocol;
inline const RemoteStatus kChangeRefusedAsPayload = RemoteMcpError::invalid_payload;

}  // namespace zv::engineer
