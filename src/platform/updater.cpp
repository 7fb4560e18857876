/*
 * Downloads, verifies and installs work on bytes held in memory and report failure as text, with
 * no state shared between the steps. The download collects the body through a curl callback that
 * enforces the size limit, and the check decodes a key and a four-line signature text, then makes
 * two Ed25519 verifications. The install writes a temporary file, renames it over the running
 * executable and replaces the process image. The install does not check signatures itself, so a
 * caller has to pass the downloaded bytes through the verification before handing them on.
 */
#include "platform/updater.hpp"

#include "core/base64url.hpp"
#include "core/try.hpp"
#include "os/file.hpp"
#include "platform/http_library.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <system_error>

namespace zv::platform {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// The lines are views into `text`, so the decoded string behind it must outlive them. A final
// newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct SigningKey {
    std::array<std::uint8_t, kKeyIdBytes> id{};
    std::array<std::uint8_t, kEd25519KeyBytes> key{};
};

// Takes the first line that is neither empty nor an untrusted comment. That line must decode to 42
// bytes: the two letters "Ed", 8 bytes of key id and 32 bytes of key. A text with nothing but
// comments falls through to the error at the end.
std::expected<SigningKey, std::string> read_public_key(std::string_view public_key_base64) {
    const std::string bad = "The update public key is not readable";
    auto file = core::decode_base64(public_key_base64);
    if (!file) return std::unexpected(bad);
    for (const std::string_view line : text_lines(*file)) {
        if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
        auto raw = core::decode_base64(line);
        if (!raw || raw->size() != 2 + kKeyIdBytes + kEd25519KeyBytes || raw->compare(0, 2, "Ed") != 0) {
            return std::unexpected(bad);
        }
        SigningKey key;
        std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
        std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, kEd25519KeyBytes);
        return key;
    }
    return std::unexpected(bad);
}

// OpenSSL's one-shot calls are used, with no digest named, because Ed25519 does its own hashing
// and takes the message whole. Success is exactly 1; 0 and negative results both count as a failed
// check, as does a key or context that could not be made.
bool ed25519_verify(const SigningKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::span<const std::uint8_t> as_bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Curl's write callback: keeps the bytes within the limit and reports each chunk.
struct DownloadSink {
    // Asked for the declared content length from within the callback.
    CURL* handle = nullptr;
    std::size_t max_bytes = 0;
    // Not owned: it points at the caller's function, which has to last until the transfer ends.
    const ReleaseDownloadProgress* progress = nullptr;
    std::vector<std::uint8_t> bytes{};
    // Tells a stop at the limit apart from other write failures, since curl reports both with the
    // same code.
    bool too_large = false;
};

// Returning a count other than the one delivered makes curl abort the transfer.
std::size_t keep_release_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<DownloadSink*>(user);
    const std::size_t n = size * count;
    // The held size never exceeds the limit, so the subtraction cannot wrap; adding `n` to the
    // size instead could overflow. With a limit of 100 and 90 held, a chunk of 10 fits and one of
    // 11 stops the download.
    if (n > sink.max_bytes - sink.bytes.size()) {
        sink.too_large = true;
        return 0;
    }
    sink.bytes.insert(sink.bytes.end(), data, data + n);
    if (sink.progress != nullptr && *sink.progress) {
        // Curl gives -1 when the server declared no length, which reaches the progress function as
        // an absent value.
        curl_off_t declared = -1;
        std::optional<std::uint64_t> length;
        if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
            length = static_cast<std::uint64_t>(declared);
        }
        (*sink.progress)(n, length);
    }
    return n;
}

std::string error_text(std::string_view what, const std::error_code& error) {
    return std::string(what) + ": " + error.message();
}

}  // namespace

std::expected<void, std::string> verify_release_signature(std::span<const std::uint8_t> bytes,
                                                          std::string_view signature_base64,
                                                          std::string_view public_key_base64) {
    auto key = ZV_TRY(read_public_key(public_key_base64));
    const std::string unreadable = "The update signature is not readable";
    auto file = core::decode_base64(signature_base64);
    if (!file) return std::unexpected(unreadable);
    const auto lines = text_lines(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(unreadable);
    }
    auto signature = core::decode_base64(lines[1]);
    auto global = core::decode_base64(lines[3]);
    // The first signature is 74 bytes: 2 of algorithm, 8 of key id and 64 of signature. The global
    // one is the bare 64 bytes.
    if (!signature || signature->size() != 2 + kKeyIdBytes + kEd25519SignatureBytes || !global ||
        global->size() != kEd25519SignatureBytes) {
        return std::unexpected(unreadable);
    }
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(unreadable);
    // Comparing the ids gives a foreign key its own error text; a matching id proves nothing until
    // the signature verifies.
    if (std::memcmp(signature->data() + 2, key.id.data(), kKeyIdBytes) != 0) {
        return std::unexpected(std::string("The update was signed with another key"));
    }
    const std::string_view detached = std::string_view(*signature).substr(2 + kKeyIdBytes);

    // "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file itself.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    std::span<const std::uint8_t> message = bytes;
    if (algorithm == "ED") {
        unsigned int digest_size = 0;
        if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_blake2b512(), nullptr) != 1) {
            return std::unexpected(std::string("The update's digest could not be computed"));
        }
        // The buffer has room for OpenSSL's largest digest, so the message is cut to the size
        // actually written.
        message = std::span<const std::uint8_t>(digest.data(), digest_size);
    }
    if (!ed25519_verify(key, message, as_bytes_of(detached))) {
        return std::unexpected(std::string("The update signature does not match the download"));
    }
    // The trusted comment is covered by a second signature over the first one and the comment.
    std::string covered(detached);
    // The comment goes in without its prefix and without a line ending, which text_lines has
    // already dropped. A different byte here would make a genuine global signature fail.
    covered += lines[2].substr(kTrustedPrefix.size());
    if (!ed25519_verify(key, as_bytes_of(covered), as_bytes_of(*global))) {
        return std::unexpected(std::string("The update signature's trusted comment is not signed"));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> download_release(const std::string& url,
                                                                       const ReleaseDownloadSettings& settings,
                                                                       const ReleaseDownloadProgress& progress) {
    if (!url.starts_with("https://")) return std::unexpected(std::string("The update download is not an https address"));
    if (!http_library_ready()) return std::unexpected(std::string("The HTTP library could not be set up"));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(curl_easy_init(), &curl_easy_cleanup);
    if (!owned) return std::unexpected(std::string("The HTTP library could not be set up"));
    CURL* handle = owned.get();
    // Curl does not copy the header list, so it has to stay alive until the transfer is done.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Accept: application/octet-stream"), &curl_slist_free_all);
    DownloadSink sink{handle, settings.max_bytes, &progress};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, so the protocol limit has to cover them too; the check of `url`
    // above sees just the first address.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Zarnel Vodeviv updater");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    // Lets curl refuse a declared length above the limit early; the sink still counts the bytes
    // for answers that declare none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_bytes));
    if (!settings.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_release_chunk);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Tested first, because a stop by the sink otherwise looks like a plain write error.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(std::string("The update download is larger than allowed"));
    }
    // Curl treats an answer such as 404 as a successful transfer here, so the status is checked
    // separately. It stays 0 when no answer came, and the curl error below then explains the
    // failure.
    if (status != 0 && (status < 200 || status > 299)) {
        return std::unexpected("The update server answered HTTP " + std::to_string(status));
    }
    if (rc != CURLE_OK) return std::unexpected(std::string("The update download failed: ") + curl_easy_strerror(rc));
    // `sink.bytes` is a member, not a local variable, so without the explicit move the whole
    // download would be copied.
    return std::move(sink.bytes);
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
    const std::filesystem::path folder = target.parent_path();
    // The temporary file sits in the target's own folder because a rename is atomic only within
    // one file system.
    auto temp = os::create_temp_file(folder, "." + target.filename().string() + ".update-");
    if (!temp) return std::unexpected(error_text("Cannot create the new program file", temp.error()));
    // Failures after the file exists leave through here, so that no partial program stays behind.
    // The error text is built before the removal, which could change errno.
    const auto discard = [&temp](std::string text) -> std::expected<void, std::string> {
        (void)os::remove_file(temp->path);
        return std::unexpected(std::move(text));
    };
    if (auto written = os::write_all(temp->fd.get(), std::as_bytes(bytes)); !written) {
        return discard(error_text("Cannot write the new program file", written.error()));
    }
    if (::fchmod(temp->fd.get(), 0755) != 0) {
        return discard(error_text("Cannot make the new program file executable", {errno, std::generic_category()}));
    }
    // The contents are flushed before the rename; otherwise a crash could leave the target's name
    // on a file whose data never reached the disk.
    if (auto synced = os::sync(temp->fd.get()); !synced) {
        return discard(error_text("Cannot flush the new program file", synced.error()));
    }
    // Linux refuses to execute a file that is still open for writing, so the descriptor is closed
    // before a restart can follow.
    temp->fd.reset();
    if (auto renamed = os::rename_file(temp->path, target); !renamed) {
        return discard(error_text("Cannot put the new program in place", renamed.error()));
    }
    // The rename itself lasts only once the folder is flushed.
    if (auto dir = os::open_folder(folder)) (void)os::sync(dir->get());
    return {};
}

std::expected<void, std::string> install_and_restart(std::span<const std::uint8_t> bytes,
                                                     std::span<const std::string> args) {
    std::error_code error;
    // Read before the replacement: once the old file is renamed over, the link names a deleted
    // file rather than the usable path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error_text("Cannot find the running program", error));
    if (auto replaced = replace_executable(self, bytes); !replaced) return replaced;
    std::vector<char*> argv;
    std::vector<std::string> held(args.begin(), args.end());
    if (held.empty()) held.push_back(self.string());
    // The pointers refer into `held`, which therefore must not change after this loop. The array
    // ends with a null pointer, as execv requires.
    for (auto& arg : held) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    // Reached only when execv fails. The new program is already in place by then, while this
    // process goes on running the old one.
    return std::unexpected(error_text("Cannot start the new program", {errno, std::generic_category()}));
}

}  // namespace zv::platform
