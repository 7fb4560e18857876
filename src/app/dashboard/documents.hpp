#pragma once

// The three small documents through which a dashboard application on this PC
// finds and trusts the program's local dashboard service: the discovery file
// (where the service listens, always loopback), the trust file (the pairing
// credential, stored only in protected form) and the configuration file (the
// user's on/off choice with a revision). Every writer replaces its file in one
// step; the one reader here, the currency check of the discovery file, is
// strict and gives "not current" for anything it cannot vouch for.

#include "core/json.hpp"
#include "core/atomic_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app::dashboard {

// Error codes of the document operations; a protector's own text passes unchanged.
inline constexpr std::string_view kInvalidDiscovery = "invalidDiscovery";
inline constexpr std::string_view kInvalidTrust = "invalidTrust";
inline constexpr std::string_view kTrustUnavailable = "trustUnavailable";
inline constexpr std::string_view kInvalidConfig = "invalidConfig";

using DocumentResult = std::expected<void, std::string>;

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::uint32_t kDocumentSchemaVersion = 1;
// The largest discovery or configuration file a reader accepts.
inline constexpr std::size_t kMaxReadableDocumentBytes = 4096;
// Bounds of the protected trust bytes.
inline constexpr std::size_t kMaxProtectedTrustBytes = 65536;
// Revisions stay exact in a JavaScript number.
inline constexpr std::uint64_t kMaxConfigRevision = (std::uint64_t{1} << 53) - 1;

// Turns the trust plaintext into the bytes stored on disk, or fails with a text.
using TrustProtector =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::span<const std::uint8_t> plaintext)>;

struct DashboardTrustSettings {
    std::string installation_id;
    std::filesystem::path discovery_path;
    std::filesystem::path trust_path;
    TrustProtector protector;
};

struct DashboardConfig {
    std::uint32_t schema_version = kDocumentSchemaVersion;
    std::uint64_t revision = 1;
    bool enabled = false;
    bool operator==(const DashboardConfig&) const = default;
};

// Replaces the discovery file with what the service says now; "invalidDiscovery"
// for an instance id that is not a canonical lower-case UUID or port 0.
DocumentResult write_dashboard_discovery(const DashboardTrustSettings& trust, std::string_view instance_id,
                                         std::uint16_t port, bool enabled);

// Whether the discovery file says exactly what write_dashboard_discovery would
// write for these arguments. Any doubt (missing, a link, a folder, too large,
// malformed, other content) is false; never fails.
bool discovery_is_current(const DashboardTrustSettings& trust, std::string_view instance_id, std::uint16_t port,
                          bool enabled);

// Replaces the trust file with the protected form of the credential; none
// writes a revoked pairing (credential null).
DocumentResult write_dashboard_trust(const DashboardTrustSettings& trust, const std::optional<std::string>& credential);

// One-step replacement with a flushed temporary file and up to three renames
// 20 ms apart; "trustUnavailable" for any failure, the target unchanged.
DocumentResult replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                       const core::ReplaceOptions::Rename& rename = {});

DocumentResult validate_dashboard_config(const DashboardConfig& config);
core::Json dashboard_config_value(const DashboardConfig& config);
std::string dashboard_config_json(const DashboardConfig& config);

// The configuration file as a service starting up finds it: none when there
// is no file; "invalidConfig" for a file that is not a valid configuration (a
// link, a folder, too large, malformed, out of range); "trustUnavailable" when
// it cannot be read. Reading never changes the file.
std::expected<std::optional<DashboardConfig>, std::string> read_dashboard_config(const std::filesystem::path& path);

}  // namespace zv::app::dashboard
