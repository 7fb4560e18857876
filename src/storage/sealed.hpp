#pragma once

// Secrets kept in zarnel.db are sealed (AES-256-GCM) under a key derived from
// this machine's id, so a copy of the file is useless elsewhere and nothing
// secret lies in it in clear. Also the sealed key-value store of
// engineer_settings, whose values are sealed whole.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;

using MachineKey = std::array<std::uint8_t, 32>;

// Reads the machine id text (untrimmed), or fails with the lookup's text.
using MachineIdSource = std::function<std::expected<std::string, std::string>()>;

// The machine id of this machine, as the platform stores it.
const MachineIdSource& system_machine_id();

// SHA-256 of the build's prefix, the trimmed machine id and the build's
// suffix. Up to three lookups 10 ms apart (blocking the calling thread);
// the key is never cached, so a changed machine id takes effect at once.
std::expected<MachineKey, std::string> derive_credential_key(const MachineIdSource& machine_id = system_machine_id());

struct SealedValue {
    std::vector<std::uint8_t> ciphertext;  // with the 16-byte tag appended
    std::array<std::uint8_t, kSealNonceBytes> nonce{};
};

// A fresh random nonce for every seal. The associated data is authenticated
// with the value but not stored: the opener must present the same bytes.
std::expected<SealedValue, std::string> seal_value(std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> associated_data = {});

// The plaintext, or nothing for any failure: wrong nonce or key size, a value
// too short to hold a tag, failed authentication or text that is not UTF-8.
std::optional<std::string> open_sealed_value(std::span<const std::uint8_t> ciphertext_with_tag,
                                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> key);

// The plaintext bytes, whatever they are, or nothing when the value does not
// authenticate under the key, nonce and associated data. A buffer written
// before a failure is wiped.
std::optional<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> ciphertext_with_tag,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> associated_data = {});

// engineer_settings: the stored value is the nonce followed by the ciphertext
// and its tag. Nothing when the key is absent; failures are display texts.
std::expected<std::optional<std::string>, std::string> read_encrypted_setting(
    Connection& connection, std::string_view key, const MachineIdSource& machine_id = system_machine_id());

// Inserts or replaces the value; an existing key keeps its created_at.
std::expected<void, std::string> write_encrypted_setting(Connection& connection, std::string_view key,
                                                         std::string_view value,
                                                         const MachineIdSource& machine_id = system_machine_id(),
                                                         const core::Clock& clock = system_clock());

}  // namespace zv::storage
