#pragma once

// Tokens shaped like the backend's: a header, a JSON payload and a signature,
// each base64url-encoded. Only the payload's `exp` and `sub` matter to the client.

#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::test {

// Our own encoder for the fixtures: the URL-safe alphabet, no padding.
inline std::string base64url(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(alphabet[(bits >> held) & 0x3F]);
        }
    }
    if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 0x3F]);
    return out;
}

inline std::string jwt_with_payload(std::string_view payload) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2lnbmF0dXJl";
}

inline std::int64_t unix_seconds(core::WallTime at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A token of `user` whose expiry lies `ahead` of `now` (negative: in the past).
inline std::string jwt_expiring(std::string_view user, core::WallTime now, std::chrono::seconds ahead) {
    return jwt_with_payload(R"({"sub":")" + std::string(user) + R"(","exp":)" +
                            std::to_string(unix_seconds(now) + ahead.count()) + "}");
}

}  // namespace zv::test
