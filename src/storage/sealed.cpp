/*
 * Derives a key from the machine id, seals and opens byte strings with OpenSSL's AES-256-GCM, and
 * keeps sealed settings in a database table. A write derives the key, seals the value and stores
 * nonce, ciphertext and tag as one blob; a read splits that blob at the nonce and runs the same
 * steps backwards. Both sides must derive the same key, so the id is trimmed and hashed in one
 * place. Failures in opening carry no reason, whereas the setting functions turn them into texts.
 */
#include "storage/sealed.hpp"

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/secret.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "platform/machine_key.hpp"
#include "storage/machine_key_settings.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

namespace zv::storage {

namespace {

// Three attempts mean at most two waits, so a lookup that keeps failing adds about 20 ms of sleep
// to the time of the lookups.
constexpr int kMachineIdAttempts = 3;
constexpr auto kMachineIdRetryDelay = std::chrono::milliseconds(10);

std::shared_ptr<spdlog::logger> crypto_log() { return core::log::target("storage::crypto"); }

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // For "  ab\n" the first kept position is 2 and the last is 3, giving a length of 2. The
    // search from the end cannot fail, because a non-blank character was found above.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Trimming keeps a stray newline around the id from changing the key. An id that is blank after
// trimming is an error, so it is retried like a failed lookup and never hashed.
std::expected<std::string, std::string> lookup_machine_id(const MachineIdSource& machine_id) {
    auto text = machine_id();
    if (!text) return std::unexpected("Failed to get machine ID: " + text.error());
    std::string trimmed(trim_blanks(*text));
    if (trimmed.empty()) return std::unexpected(std::string("Empty machine ID"));
    return trimmed;
}

// Lets unique_ptr release the OpenSSL context on every return path, including the early ones after
// an error.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A context keyed for AES-256-GCM with a 12-byte nonce, or null when the key
// cannot be set up.
CipherContext gcm_context(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
    // OpenSSL receives bare pointers and reads 32 key bytes and 12 nonce bytes whatever the spans
    // hold, so the sizes have to be checked first. Twelve bytes is its default nonce length for
    // GCM, so no length call is needed.
    if (key.size() != std::tuple_size_v<MachineKey> || nonce.size() != kSealNonceBytes) return nullptr;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    if (ok != 1) return nullptr;
    return ctx;
}

// Authenticated, not encrypted: fed to the cipher before the plaintext.
bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> associated_data, bool encrypt) {
    // Empty data is skipped, which yields the same tag as supplying no associated data at all.
    if (associated_data.empty()) return true;
    if (associated_data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    int ignored = 0;
    const int size = static_cast<int>(associated_data.size());
    // The null output pointer is what tells OpenSSL that these bytes are associated data and not
    // message text.
    return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &ignored, associated_data.data(), size)
                    : EVP_DecryptUpdate(ctx, nullptr, &ignored, associated_data.data(), size)) == 1;
}

// The EVP calls take lengths as int, so a larger size would change its value in the cast.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const MachineIdSource& system_machine_id() {
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid as a default argument.
    static const MachineIdSource source = [] { return platform::read_machine_id(); };
    return source;
}

std::expected<MachineKey, std::string> derive_credential_key(const MachineIdSource& machine_id) {
    std::expected<std::string, std::string> id;
    for (int attempt = 1; attempt <= kMachineIdAttempts; ++attempt) {
        id = lookup_machine_id(machine_id);
        // Leaves before the warning and the sleep on the last attempt, since no retry follows; its
        // error is returned below.
        if (id || attempt == kMachineIdAttempts) break;
        core::log::event(crypto_log(), core::log::Level::warn,
                         fmt::format("Machine ID lookup failed (attempt {}/{}): {} - retrying", attempt,
                                     kMachineIdAttempts, id.error()));
        std::this_thread::sleep_for(kMachineIdRetryDelay);
    }
    if (!id) return std::unexpected(std::move(id.error()));

    // The three parts are hashed back to back. A change to the prefix, the suffix or the trimming
    // yields another key, and values sealed before it no longer open.
    core::Sha256 hash;
    hash.update(build::kMachineKeyPrefix);
    hash.update(*id);
    hash.update(build::kMachineKeySuffix);
    return hash.finish();
}

std::expected<SealedValue, std::string> seal_value(std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> associated_data) {
    SealedValue sealed;
    // GCM loses its protection if a nonce is used twice under one key, and the key here stays the
    // same between calls, so a failed random source must end the seal.
    if (RAND_bytes(sealed.nonce.data(), static_cast<int>(sealed.nonce.size())) != 1) {
        return std::unexpected(std::string("Failed to generate nonce"));
    }
    CipherContext ctx = gcm_context(key, sealed.nonce, true);
    if (!ctx) return std::unexpected(std::string("Failed to create key"));

    const auto fail = [] { return std::unexpected(std::string("Encryption failed")); };
    if (!fits_int(plaintext.size()) || !add_associated_data(ctx.get(), associated_data, true)) return fail();
    // GCM ciphertext is as long as its plaintext, so 5 bytes of input need 21 bytes: 5 for the
    // text and 16 for the tag.
    sealed.ciphertext.resize(plaintext.size() + kSealTagBytes);
    int written = 0;
    // An empty plaintext still runs the update so the tag covers the same steps.
    static const std::uint8_t kNoBytes = 0;
    const std::uint8_t* in = plaintext.empty() ? &kNoBytes : plaintext.data();
    if (EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &written, in, static_cast<int>(plaintext.size())) != 1) {
        return fail();
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + written, &tail) != 1) return fail();
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != plaintext.size()) return fail();
    // The tag exists only after the final call has succeeded. It is written straight after the
    // ciphertext, where open_sealed_bytes expects it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                            sealed.ciphertext.data() + plaintext.size()) != 1) {
        return fail();
    }
    return sealed;
}

std::optional<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> ciphertext_with_tag,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> associated_data) {
    // Exactly 16 bytes is allowed: that is a sealed empty value, with a tag and no body.
    if (ciphertext_with_tag.size() < kSealTagBytes || !fits_int(ciphertext_with_tag.size())) return std::nullopt;
    CipherContext ctx = gcm_context(key, nonce, false);
    if (!ctx || !add_associated_data(ctx.get(), associated_data, false)) return std::nullopt;

    const auto body = ciphertext_with_tag.first(ciphertext_with_tag.size() - kSealTagBytes);
    auto tag = ciphertext_with_tag.last(kSealTagBytes);
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    std::array<std::uint8_t, kSealTagBytes> expected_tag{};
    std::copy(tag.begin(), tag.end(), expected_tag.begin());

    std::vector<std::uint8_t> plaintext(body.size(), 0);
    // Decryption fills the buffer before the tag has been checked, so each failure from here on
    // wipes it and hands nothing out.
    const auto refuse = [&plaintext] {
        core::wipe_secret(plaintext);
        return std::nullopt;
    };
    int written = 0;
    static const std::uint8_t kNoBytes = 0;
    if (EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, body.empty() ? &kNoBytes : body.data(),
                          static_cast<int>(body.size())) != 1) {
        return refuse();
    }
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), expected_tag.data()) !=
        1) {
        return refuse();
    }
    int tail = 0;
    // This is where a wrong key, nonce, tag or associated data shows up; until it succeeds the
    // decrypted bytes are unverified.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &tail) != 1) return refuse();
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != body.size()) return refuse();
    return plaintext;
}

std::optional<std::string> open_sealed_value(std::span<const std::uint8_t> ciphertext_with_tag,
                                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> key) {
    auto bytes = open_sealed_bytes(ciphertext_with_tag, nonce, key);
    if (!bytes) return std::nullopt;
    std::string plaintext(bytes->begin(), bytes->end());
    // The string holds its own copy by now, so the byte buffer is wiped before it is freed.
    core::wipe_secret(*bytes);
    if (!core::is_valid_utf8(plaintext)) return std::nullopt;
    return plaintext;
}

// There are three outcomes: an error text, an empty optional when no row has the key, and the
// decrypted text.
std::expected<std::optional<std::string>, std::string> read_encrypted_setting(Connection& connection,
                                                                              std::string_view key,
                                                                              const MachineIdSource& machine_id) {
    auto stored = connection.query_optional<std::vector<std::uint8_t>>(
        "SELECT value_encrypted FROM engineer_settings WHERE key = ?1", key);
    if (!stored) return std::unexpected(stored.error().text());
    if (!*stored) return std::optional<std::string>{};
    const std::vector<std::uint8_t>& bytes = **stored;
    // A nonce alone (exactly 12 bytes) passes here and fails to open below.
    if (bytes.size() < kSealNonceBytes) return std::unexpected(std::string("Encrypted data too short"));

    // The key is derived only once a value has been found, so asking for an absent setting works
    // even when the machine id cannot be read.
    auto machine_key = derive_credential_key(machine_id);
    if (!machine_key) return std::unexpected("Encryption key error: " + machine_key.error());

    const std::span<const std::uint8_t> all(bytes);
    // The first 12 bytes are the nonce and the rest is ciphertext with its tag: the text "hello"
    // is stored as 12 + 5 + 16 = 33 bytes. Failure here covers a changed machine id as well as
    // damaged data.
    auto text = open_sealed_value(all.subspan(kSealNonceBytes), all.first(kSealNonceBytes), *machine_key);
    if (!text) return std::unexpected(std::string("Failed to decrypt setting"));
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> write_encrypted_setting(Connection& connection, std::string_view key,
                                                         std::string_view value, const MachineIdSource& machine_id,
                                                         const core::Clock& clock) {
    auto machine_key = derive_credential_key(machine_id);
    if (!machine_key) return std::unexpected("Encryption key error: " + machine_key.error());
    auto sealed = ZV_TRY(seal_value(bytes_of(value), *machine_key));

    // The nonce goes first because its fixed length lets the reader split the blob without a
    // stored size.
    std::vector<std::uint8_t> stored(sealed.nonce.begin(), sealed.nonce.end());
    stored.insert(stored.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    const std::string now = now_text(clock);
    // One time text fills both columns, so a new row starts with equal times and a later write
    // moves only updated_at.
    auto written = connection.execute(
        "INSERT INTO engineer_settings (key, value_encrypted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(key) DO UPDATE SET value_encrypted = excluded.value_encrypted, updated_at = excluded.updated_at",
        key, Blob(stored), now, now);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

}  // namespace zv::storage
