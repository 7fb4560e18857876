#pragma once

// The trust file's protection on this platform: the plaintext is sealed
// (AES-256-GCM) under the key derived from this machine's id, the key that
// already seals the credentials kept in zarnel.db. A copy of the trust file
// is useless on another machine, and the credential never lies on disk in
// the clear.

#include "app/dashboard/documents.hpp"
#include "storage/sealed.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zv::app::dashboard {

// Stores the nonce followed by the ciphertext and its tag.
TrustProtector machine_bound_protector(storage::MachineIdSource machine_id = storage::system_machine_id());

// The plaintext of bytes made by machine_bound_protector on this machine;
// nothing for anything else (other machine, altered or truncated bytes).
std::optional<std::string> open_machine_bound(std::span<const std::uint8_t> stored,
                                              const storage::MachineIdSource& machine_id = storage::system_machine_id());

}  // namespace zv::app::dashboard
