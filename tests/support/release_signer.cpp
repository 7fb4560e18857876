/*
 * Makes an Ed25519 key pair with OpenSSL and writes its public key and signatures as small text
 * files, returned in Base64. The constructor draws the key and a random key id, and both
 * public_key() and sign() write that id, which ties a signature to its key. Base64 is applied
 * twice: to the binary line inside the file, then to the whole file.
 */
#include "support/release_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace zv::test {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a constructor that throws before a key
// exists still cleans up properly.
struct ReleaseSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Returns the raw 64-byte signature. The digest argument stays null because Ed25519 does its own
// hashing and takes the message in one call.
std::string ed25519_sign(EVP_PKEY* pkey, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    // Goes in as the room available and comes back as the length written.
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

}  // namespace

std::string base64_of(std::string_view bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 10 bytes need 4 * 4 + 1 = 17. The returned count leaves the NUL out, and so does the
    // string.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

ReleaseSigner::ReleaseSigner() : key_(std::make_unique<Key>()) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key_->pkey) != 1 ||
        RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
}

// Defined here because unique_ptr needs the complete Key to destroy it, and the header only
// declares that type.
ReleaseSigner::~ReleaseSigner() = default;

std::string ReleaseSigner::public_key() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()), &size);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42 bytes. The tag is "Ed" here even
    // when signatures are prehashed.
    const std::string blob = "Ed" + std::string(id_.begin(), id_.end()) + raw;
    return base64_of("untrusted comment: test release key\n" + base64_of(blob) + "\n");
}

std::string ReleaseSigner::sign(std::span<const std::uint8_t> bytes, std::string_view trusted_comment,
                                bool prehashed) const {
    return sign(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), trusted_comment, prehashed);
}

std::string ReleaseSigner::sign(std::string_view bytes, std::string_view trusted_comment, bool prehashed) const {
    std::string message(bytes);
    if (prehashed) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr);
        message.assign(reinterpret_cast<const char*>(digest), size);
    }
    const std::string signature = ed25519_sign(key_->pkey, message);
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. A changed comment therefore breaks this one and leaves the first valid.
    const std::string global = ed25519_sign(key_->pkey, signature + std::string(trusted_comment));
    const std::string blob = std::string(prehashed ? "ED" : "Ed") + std::string(id_.begin(), id_.end()) + signature;
    return base64_of("untrusted comment: signature from the test key\n" + base64_of(blob) + "\ntrusted comment: " +
                     std::string(trusted_comment) + "\n" + base64_of(global) + "\n");
}

}  // namespace zv::test
