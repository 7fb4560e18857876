#pragma once

// Test support: the backend's historical setup function on the stand-in
// backend. It answers every request with the reply that echoes it for the
// given owner, with data of the shape the operation asks for, or with that
// reply broken in one of the ways a faulty backend breaks it.

#include "support/fake_backend.hpp"

#include <cstdint>
#include <string>

namespace zv::test {

enum class SetupReplyFault : std::uint8_t {
    none,
    duplicate_key,     // "schemaVersion" twice
    wrong_type,        // "schemaVersion" as a text
    other_session,     // another session echoed
    other_operation,   // the operation echoed with a further key
    oversize,          // padded one byte past 2 MiB
    largest,           // padded to exactly 2 MiB
    too_deep,          // the data nested 37 levels
    gzip_encoded,      // a Content-Encoding header on a small, plain body
    charset,           // "application/json; charset=utf-8"
    html,              // the reply labelled text/html
};

// The reply to `request_body` (a setup request as sent) for `owner_id`.
FakeReply setup_function_reply(const std::string& request_body, const std::string& owner_id,
                               SetupReplyFault fault = SetupReplyFault::none);

// Routes the setup function to answer each request so.
void serve_setup_function(FakeBackend& backend, std::string owner_id, SetupReplyFault fault = SetupReplyFault::none);

inline constexpr const char* kSetupFunctionPath = "/functions/v1/desktop-historical-setup";

}  // namespace zv::test
