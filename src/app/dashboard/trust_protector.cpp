/*
 * Seals the trust plaintext under a key derived from the machine id, and opens such bytes again.
 * Both directions derive the key for each call and share one layout: nonce first, sealed bytes
 * after it.
 */
#include "app/dashboard/trust_protector.hpp"

#include <utility>
#include <vector>

namespace zv::app::dashboard {

TrustProtector machine_bound_protector(storage::MachineIdSource machine_id) {
    return [machine_id = std::move(machine_id)](
               std::span<const std::uint8_t> plaintext) -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto key = storage::derive_credential_key(machine_id);
        if (!key) return std::unexpected("Encryption key error: " + key.error());
        auto sealed = storage::seal_value(plaintext, *key);
        // The key is overwritten as soon as sealing is over, before the result is checked, so the
        // failure return is covered as well.
        key->fill(0);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        std::vector<std::uint8_t> stored(sealed->nonce.begin(), sealed->nonce.end());
        stored.insert(stored.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
        return stored;
    };
}

std::optional<std::string> open_machine_bound(std::span<const std::uint8_t> stored,
                                              const storage::MachineIdSource& machine_id) {
    // first() and subspan() require at least this many bytes; a shorter input would be undefined
    // behaviour.
    if (stored.size() < storage::kSealNonceBytes) return std::nullopt;
    auto key = storage::derive_credential_key(machine_id);
    if (!key) return std::nullopt;
    auto plaintext = storage::open_sealed_value(stored.subspan(storage::kSealNonceBytes),
                                                stored.first(storage::kSealNonceBytes), *key);
    key->fill(0);
    return plaintext;
}

}  // namespace zv::app::dashboard
