/*
 * Builds, writes and checks the dashboard's JSON documents. A writer checks its arguments,
 * serializes a JSON object and hands the bytes to replace_file_atomically; the trust document
 * passes through the caller's protector between those two steps. Reading goes the other way:
 * read_document fetches a bounded text, parse_strict turns it into JSON, Record::read applies a
 * fixed field list, and typed getters yield the values. Nothing is kept between calls, so
 * exclusion between writers is left to the callers. Failures come back as the short error codes,
 * or as the protector's own text.
 */
#include "app/dashboard/documents.hpp"

#include "core/secret.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace zv::app::dashboard {

namespace {

namespace fs = std::filesystem;

// Three attempts with 20 ms between them add about 40 ms of waiting to a write whose renames keep
// failing.
constexpr int kRenameAttempts = 3;
constexpr auto kRenameRetryDelay = std::chrono::milliseconds(20);
// Counted in characters: 64 hexadecimal digits spell 32 bytes.
constexpr std::size_t kCredentialLength = 64;

// These names must match the keys set in discovery_value. A key renamed in only one place would
// make discovery_is_current answer false for files this code has just written.
constexpr std::string_view kDiscoveryFields[] = {"schemaVersion", "installationId", "instanceId",
                                                 "host",          "port",           "enabled"};
constexpr std::string_view kConfigFields[] = {"schemaVersion", "revision", "enabled"};

std::string error_text(std::string_view text) { return std::string(text); }

// The span borrows the text's memory, so the string must stay alive and unchanged while the span
// is in use. Callers therefore keep the serialized text in a local variable.
std::span<const std::uint8_t> document_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Parses the text, prints the id again and compares the two. A spelling that the parser accepts
// but would print differently, such as one with upper-case digits, is thus refused.
bool is_canonical_uuid(std::string_view text) {
    const auto id = core::parse_uuid(text);
    return id && id->to_string() == text;
}

// The length is compared first, then any character outside 0-9 and a-f fails the check. Upper-case
// digits fail too, so a credential has one accepted spelling.
bool is_credential(std::string_view text) {
    return text.size() == kCredentialLength &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A document this side may trust: a regular file named directly (never a
// link, whose target another program chose), at most 4,096 bytes, checked on
// the open file so that it cannot be swapped between the check and the read.
enum class OpenFailure { missing, refused, unreadable };

// Reduces the read errors to the three cases read_dashboard_config tells apart: no file, a file
// whose size or type rules it out, and a file that could not be read. discovery_is_current treats
// all three alike.
std::expected<std::string, OpenFailure> read_document(const fs::path& path) {
    auto text = core::read_file_limited(path, kMaxReadableDocumentBytes, core::ReadFileOptions{.regular_only = true});
    if (text) return std::move(*text);
    switch (text.error().kind) {
        case core::ReadFileErrorKind::not_found: return std::unexpected(OpenFailure::missing);
        case core::ReadFileErrorKind::too_large:
        case core::ReadFileErrorKind::not_regular: return std::unexpected(OpenFailure::refused);
        // Leaves the switch for the shared return below, which also gives the function a result
        // should the kind match no case.
        case core::ReadFileErrorKind::io: break;
    }
    return std::unexpected(OpenFailure::unreadable);
}

core::Json discovery_value(const DashboardTrustSettings& trust, std::string_view instance_id, std::uint16_t port,
                           bool enabled) {
    core::Json value = core::Json::object();
    value["schemaVersion"] = kDocumentSchemaVersion;
    value["installationId"] = trust.installation_id;
    value["instanceId"] = instance_id;
    value["host"] = kLoopbackHost;
    value["port"] = port;
    value["enabled"] = enabled;
    return value;
}

// A field that cannot be read as T counts as different, so the caller needs no separate error
// path. T must be named in the call, because it selects how the field is read.
template <class T>
bool field_is(const core::Record& record, std::string_view field, const T& expected) {
    auto value = record.get<T>(field);
    return value && *value == expected;
}

}  // namespace

DocumentResult write_dashboard_discovery(const DashboardTrustSettings& trust, std::string_view instance_id,
                                         std::uint16_t port, bool enabled) {
    // Both checks run before the file is touched, so a refused call leaves the earlier discovery
    // file in place. Port 0 is no port a client could connect to.
    if (!is_canonical_uuid(instance_id) || port == 0) return std::unexpected(error_text(kInvalidDiscovery));
    // Text our writer would have to alter is refused: the file would never
    // read back as current.
    if (!core::is_valid_utf8(trust.installation_id)) return std::unexpected(error_text(kInvalidDiscovery));
    const std::string text = core::write_json(discovery_value(trust, instance_id, port, enabled));
    return replace_file_atomically(trust.discovery_path, document_bytes(text));
}

bool discovery_is_current(const DashboardTrustSettings& trust, std::string_view instance_id, std::uint16_t port,
                          bool enabled) {
    const auto text = read_document(trust.discovery_path);
    if (!text) return false;
    const auto value = core::parse_strict(*text);
    if (!value) return false;
    const auto record = core::Record::read(*value, core::RecordShape{.name = "Discovery", .fields = kDiscoveryFields});
    if (!record) return false;
    // Every field must agree with the arguments. A file left by an earlier run with the same port
    // but another instance id is therefore not current.
    return field_is<std::uint32_t>(*record, "schemaVersion", kDocumentSchemaVersion) &&
           field_is<std::string_view>(*record, "installationId", trust.installation_id) &&
           field_is<std::string_view>(*record, "instanceId", instance_id) &&
           field_is<std::string_view>(*record, "host", kLoopbackHost) &&
           field_is<std::uint16_t>(*record, "port", port) && field_is<bool>(*record, "enabled", enabled);
}

DocumentResult write_dashboard_trust(const DashboardTrustSettings& trust, const std::optional<std::string>& credential) {
    // An absent credential passes, since that is how a revoked pairing is written; a present one
    // must have the full 64-digit form.
    if (credential && !is_credential(*credential)) return std::unexpected(error_text(kInvalidTrust));
    if (!core::is_valid_utf8(trust.installation_id)) return std::unexpected(error_text(kInvalidTrust));
    // Calling an empty std::function throws, so a missing protector is turned into an error code
    // before any plaintext is built.
    if (!trust.protector) return std::unexpected(error_text(kTrustUnavailable));

    core::Json value = core::Json::object();
    value["schemaVersion"] = kDocumentSchemaVersion;
    value["installationId"] = trust.installation_id;
    value["credential"] = core::optional_json(credential);
    std::string plaintext = core::write_json(value);
    auto protected_bytes = trust.protector(document_bytes(plaintext));
    // Wiped before the protector's result is examined, so the error returns below are reached with
    // this text already cleared.
    core::wipe_secret(plaintext);
    // The document object held the credential too.
    if (credential) core::wipe_secret(value["credential"].get_ref<std::string&>());

    if (!protected_bytes) return std::unexpected(std::move(protected_bytes.error()));
    // An empty result would replace the trust file with an empty one. A result of exactly 65,536
    // bytes is accepted, 65,537 is not.
    if (protected_bytes->empty() || protected_bytes->size() > kMaxProtectedTrustBytes) {
        return std::unexpected(error_text(kInvalidTrust));
    }
    return replace_file_atomically(trust.trust_path, *protected_bytes);
}

DocumentResult replace_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                                       const core::ReplaceOptions::Rename& rename) {
    // The path must name both a folder and a file: a bare "trust.bin" has no parent path, and
    // "folder/" has no file name.
    if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(error_text(kTrustUnavailable));
    core::ReplaceOptions options;
    options.rename_attempts = kRenameAttempts;
    options.rename_retry_delay = kRenameRetryDelay;
    options.rename = rename;
    if (!core::replace_file_atomic(path, bytes, options)) return std::unexpected(error_text(kTrustUnavailable));
    return {};
}

// Accepts schema version 1 and revisions from 1 to 9,007,199,254,740,991 inclusive; revision 0 and
// 9,007,199,254,740,992 are both refused.
DocumentResult validate_dashboard_config(const DashboardConfig& config) {
    if (config.schema_version != kDocumentSchemaVersion || config.revision < 1 ||
        config.revision > kMaxConfigRevision) {
        return std::unexpected(error_text(kInvalidConfig));
    }
    return {};
}

// Copies the values without checking them; the range rules are in validate_dashboard_config. The
// keys must stay equal to kConfigFields, which read_dashboard_config uses to read them back.
core::Json dashboard_config_value(const DashboardConfig& config) {
    core::Json value = core::Json::object();
    value["schemaVersion"] = config.schema_version;
    value["revision"] = config.revision;
    value["enabled"] = config.enabled;
    return value;
}

std::string dashboard_config_json(const DashboardConfig& config) {
    return core::write_json(dashboard_config_value(config));
}

std::expected<std::optional<DashboardConfig>, std::string> read_dashboard_config(const fs::path& path) {
    const auto text = read_document(path);
    if (!text) {
        // A missing file is a success holding an empty optional, so the caller can tell "never
        // configured" from a failure.
        if (text.error() == OpenFailure::missing) return std::optional<DashboardConfig>{};
        return std::unexpected(error_text(text.error() == OpenFailure::refused ? kInvalidConfig : kTrustUnavailable));
    }
    const auto value = core::parse_strict(*text);
    if (!value) return std::unexpected(error_text(kInvalidConfig));
    // Only the object form is accepted here; an array listing the values is refused.
    const auto record =
        core::Record::read(*value, core::RecordShape{.name = "DashboardConfig", .fields = kConfigFields,
                                                     .allow_array = false});
    if (!record) return std::unexpected(error_text(kInvalidConfig));
    const auto schema = record->get<std::uint32_t>("schemaVersion");
    const auto revision = record->get<std::uint64_t>("revision");
    const auto enabled = record->get<bool>("enabled");
    if (!schema || !revision || !enabled) return std::unexpected(error_text(kInvalidConfig));
    const DashboardConfig config{.schema_version = *schema, .revision = *revision, .enabled = *enabled};
    // The range check runs on the decoded struct and its error is returned from here, so revision
    // 0 in the file ends as "invalidConfig", like malformed text.
    ZV_TRY(validate_dashboard_config(config));
    return std::optional<DashboardConfig>(config);
}

}  // namespace zv::app::dashboard
