#pragma once

// The updater's platform side: the download of a release over https, the
// check of its detached signature (the signing tool's text format, Ed25519,
// with a trusted comment that the signature covers) against the build's
// public key, and the install of a new executable in place of the running one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// `bytes` against the signature file and the public-key file, each given as
// the Base64 of the file's text. A bad, foreign or malformed signature fails
// with a text that says which.
std::expected<void, std::string> verify_release_signature(std::span<const std::uint8_t> bytes,
                                                          std::string_view signature_base64,
                                                          std::string_view public_key_base64);

struct ReleaseDownloadSettings {
    std::string ca_file{};  // empty: the system's trust store
    std::chrono::milliseconds timeout{std::chrono::minutes(30)};
    std::size_t max_bytes = std::size_t{512} << 20;
};

// Called for every chunk received: its size, and the declared length when the
// answer had one.
using ReleaseDownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;

// GET of an https address accepting "application/octet-stream"; a status
// outside 200-299 or a body above the limit is an error.
std::expected<std::vector<std::uint8_t>, std::string> download_release(const std::string& url,
                                                                       const ReleaseDownloadSettings& settings,
                                                                       const ReleaseDownloadProgress& progress);

// Writes `bytes` as a new executable beside `target`, flushes it and renames
// it over `target` in one step, so that `target` is always either the old or
// the whole new program.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

// Replaces the running program with `bytes` and starts it again with `args`
// (the program path first). Returns only when it failed.
std::expected<void, std::string> install_and_restart(std::span<const std::uint8_t> bytes,
                                                     std::span<const std::string> args);

}  // namespace zv::platform
