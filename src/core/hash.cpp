#include "core/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace zv::core {

namespace {
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The digest's implementation, fetched from its provider once: an init that
// names it by the legacy handle fetches it again each time, which costs
// more than hashing a short text (the overlays hash short keys every frame).
const EVP_MD* hash_sha256_md() {
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) std::abort();
        return fetched;
    }();
    return md;
}

struct HashCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A one-shot digest reuses its thread's context instead of allocating one.
Sha256Digest hash_sha256_once(const void* data, std::size_t size) {
    thread_local const std::unique_ptr<EVP_MD_CTX, HashCtxFree> ctx(EVP_MD_CTX_new());
    Sha256Digest out{};
    unsigned int len = 0;
    // Allocation or init failure of a fixed digest means the process is unusable.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), hash_sha256_md(), nullptr) != 1 ||
        (size > 0 && EVP_DigestUpdate(ctx.get(), data, size) != 1) || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
        std::abort();
    }
    return out;
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Allocation or init failure of a fixed digest means the process is unusable.
    if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), hash_sha256_md(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len);
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return hash_sha256_once(bytes.data(), bytes.size()); }

Sha256Digest sha256(std::string_view bytes) { return hash_sha256_once(bytes.data(), bytes.size()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

bool is_lower_hex_sha256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace zv::core
