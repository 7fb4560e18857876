#pragma once

// Test support: a release-signing key pair made at test time, and detached
// signatures in the signing tool's text format (an untrusted comment, the
// algorithm, key id and Ed25519 signature, the trusted comment and the
// signature over both), each file handed out as Base64 as the updater takes it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zv::test {

class ReleaseSigner {
public:
    ReleaseSigner();
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    // Base64 of the public-key file.
    std::string public_key() const;
    // Base64 of the signature file of `bytes` with `trusted_comment` (without
    // its "trusted comment: " prefix). `prehashed` signs the BLAKE2b-512
    // digest ("ED"), otherwise the bytes themselves ("Ed").
    std::string sign(std::span<const std::uint8_t> bytes, std::string_view trusted_comment,
                     bool prehashed = true) const;
    std::string sign(std::string_view bytes, std::string_view trusted_comment, bool prehashed = true) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::array<std::uint8_t, 8> id_{};
};

// Base64 of any text, for hand-made signature files.
std::string base64_of(std::string_view bytes);

}  // namespace zv::test
