#pragma once

// The release check of this build: the release manifest (JSON) fetched from
// the build's https update endpoint, its version compared with the running
// one, and the running build's download and signature looked up in it.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {
class HttpClient;
}

namespace zv::commands {

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build" parts.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers
    std::vector<std::string> build;  // dot-separated identifiers

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Strict: no leading zeros in numbers, no empty identifiers, no blanks.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Numbers, then pre-release (a pre-release before its release; numeric
// identifiers below alphanumeric ones and compared as numbers), then build.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// A newer release than the running one.
struct OfferedRelease {
    std::string version{};
    std::optional<std::string> notes{};
    std::string url{};        // the running build's download
    std::string signature{};  // its signature file, Base64
};

// Asks for a newer release: one, none, or the failure's text. Blocks.
using ReleaseCheck = std::function<std::expected<std::optional<OfferedRelease>, std::string>()>;

struct ReleaseManifestSettings {
    std::string endpoint{};         // https only
    std::string ca_file{};          // empty: the system's trust store
    std::string current_version{};  // the running version
    std::string target{};           // key of the running build under "platforms"
    std::chrono::milliseconds timeout{30'000};
};

// Reads a manifest body for the running version and target.
std::expected<std::optional<OfferedRelease>, std::string> read_release_manifest(std::string_view body,
                                                                                const SemanticVersion& current,
                                                                                std::string_view target);

// A client for the build's release manifest at `endpoint`, or why there is
// none: an endpoint that is not a plain https address.
struct ManifestClient {
    std::string url;
    std::shared_ptr<const sync::HttpClient> client;
};
std::expected<ManifestClient, std::string> manifest_client(std::string_view endpoint, const std::string& ca_file,
                                                           std::chrono::milliseconds timeout);

// The check of `settings`, or why there is none (no endpoint, an endpoint
// that is not a plain https address, an unreadable running version).
std::expected<ReleaseCheck, std::string> manifest_release_check(ReleaseManifestSettings settings);

}  // namespace zv::commands
