#pragma once

// The backend's answer to "which of these sessions do you hold for this
// account?", asked by the cloud adoption, the full verification and by
// children whose parent the backend reported missing. One reader for the one
// endpoint: a reply without "deleted" holds no deleted session. The same
// endpoint also answers "how many sessions do you hold?".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kVerifySyncPath = "/functions/v1/desktop-verify-sync";

struct CloudOwnership {
    std::vector<std::string> existing_ids;  // held for this account
    std::vector<std::string> deleted;       // held as deleted

    friend bool operator==(const CloudOwnership&, const CloudOwnership&) = default;
};

// {"session_ids":[...]}
std::string verify_sync_body(std::span<const std::string> session_ids);
// An object, or the array of the two values in order. `existing_ids`
// required; `deleted` absent reads as empty; other keys are ignored; a
// repeated key fails. The error is the reader's text.
std::expected<CloudOwnership, std::string> parse_cloud_ownership(std::string_view body);

// {"mode":"count"}
std::string verify_sync_count_body();
// `count` (unsigned 32-bit, required) of an object or a one-value array;
// other keys are ignored; a repeated key fails.
std::expected<std::uint32_t, std::string> parse_cloud_session_count(std::string_view body);

}  // namespace zv::sync
