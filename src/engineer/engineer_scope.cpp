/*
 * Builds, checks, compares and converts to and from JSON the scope an engineer request runs under,
 * and turns error codes into the text the front end reads. new_engineer_scope checks a scope
 * before handing it out, while the JSON reader looks only at shape and types, so a scope that was
 * read still has to be compared or validated by its user. Ids in text go through two parsers, a
 * strict one for account ids and a lenient one for workspace ids. Failure texts of lap reads are
 * mapped onto the same error codes. The functions keep no state between calls.
 */
#include "engineer/engineer_scope.hpp"

#include "core/owner_scope.hpp"
#include "core/try.hpp"

#include <array>
#include <cctype>

#include <algorithm>
#include <utility>

namespace zv::engineer {

namespace {

// The largest integer a JSON number carries exactly.
constexpr std::uint64_t kMaxScopeEpoch = (std::uint64_t{1} << 53) - 1;

// The order is also the position of each value when a scope arrives as an array, so moving a key
// changes which value is read for it.
constexpr std::array<std::string_view, 4> kScopeKeys{"accountId", "environment", "workspaceId", "accountEpoch"};
constexpr std::array<std::string_view, 1> kScopedRequestKeys{"scope"};

// Indexed by the numeric value of EngineerErrorCode, so the order must follow the enum: busy is 5
// and reads entry 5. A new code needs its name at the same position.
constexpr std::array<std::string_view, 18> kEngineerErrorNames{
    "permissionDenied",   "scopeChanged",     "invalidRequest",    "invalidModelChoice", "conflict",
    "busy",               "capacity",         "runtimeUnresolved", "storageUnavailable", "contextUnavailable",
    "deadline",           "cancelled",        "launchFailed",      "mcpSignedOut",       "mcpNotConnected",
    "mcpReauthorize",     "mcpUnreachable",   "mcpNotConfigured",
};

// The hyphenated form, the 32 bare digits, the braced form and the
// "urn:uuid:" form, hex digits in either case.
std::optional<core::Uuid> parse_any_uuid_form(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // 45 is the 9 characters of the prefix plus the 36 of a hyphenated UUID. The prefix itself is
    // matched in lower case only.
    if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) return core::parse_uuid(text.substr(kUrn.size()));
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return core::parse_uuid(text.substr(1, 36));
    if (text.size() == 32) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Only bare digits are regrouped; a 32-character text with a hyphen or brace in it stops
        // here.
        if (!std::all_of(text.begin(), text.end(), hex)) return std::nullopt;
        std::string hyphenated;
        for (std::size_t at = 0; at < text.size(); ++at) {
            // Hyphens go in before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and
            // 12 and 36 characters in all.
            if (at == 8 || at == 12 || at == 16 || at == 20) hyphenated += '-';
            hyphenated += text[at];
        }
        return core::parse_uuid(hyphenated);
    }
    return core::parse_uuid(text);
}

}  // namespace

bool is_valid_engineer_scope(const EngineerScope& scope) {
    if (scope.workspace_id == core::Uuid{}) return false;
    // Epoch 0 is the default of EngineerScope, so a scope whose epoch was not set fails here.
    if (scope.account_epoch == 0 || scope.account_epoch > kMaxScopeEpoch) return false;
    if (!core::is_valid_scope_environment(scope.environment)) return false;
    return scope.account_id == scope.workspace_id.to_string() || parse_canonical_uuid(scope.account_id).has_value();
}

std::optional<EngineerScope> new_engineer_scope(const std::optional<core::Uuid>& account, std::string environment,
                                                core::Uuid workspace, std::uint64_t account_epoch) {
    EngineerScope scope{.account_id = account ? account->to_string() : workspace.to_string(),
                        .environment = std::move(environment),
                        .workspace_id = workspace,
                        .account_epoch = account_epoch};
    // An account that is present but nil does not count as absent: its text differs from the
    // workspace's and is refused as a canonical UUID, so no scope comes back.
    if (!is_valid_engineer_scope(scope)) return std::nullopt;
    return scope;
}

bool engineer_scopes_differ(const EngineerScope& a, const EngineerScope& b) {
    // Ids in text are compared byte for byte, so two account ids that differ only in letter case
    // count as different.
    return a.account_epoch != b.account_epoch || a.account_id != b.account_id || a.environment != b.environment ||
           a.workspace_id != b.workspace_id;
}

std::optional<core::Uuid> parse_canonical_uuid(std::string_view text) {
    const auto parsed = core::parse_uuid(text);
    // Writing the parsed id back and comparing enforces the single spelling: a form the parser
    // accepts but to_string does not produce fails here.
    if (!parsed || *parsed == core::Uuid{} || parsed->to_string() != text) return std::nullopt;
    return parsed;
}

core::Json write_engineer_scope(const EngineerScope& scope) {
    return core::Json{{"accountId", scope.account_id},
                      {"environment", scope.environment},
                      {"workspaceId", scope.workspace_id.to_string()},
                      {"accountEpoch", scope.account_epoch}};
}

std::expected<EngineerScope, core::JsonError> read_engineer_scope(const core::Json& value) {
    const auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "EngineerScope", .fields = kScopeKeys}));
    EngineerScope scope;
    scope.account_id = ZV_TRY(record.get<std::string>("accountId"));
    scope.environment = ZV_TRY(record.get<std::string>("environment"));
    const core::Json& workspace = *ZV_TRY(record.require("workspaceId"));
    const std::string_view text = ZV_TRY(core::read_string(workspace));
    const auto id = parse_any_uuid_form(text);
    if (!id) return std::unexpected(core::invalid_value(workspace, "a UUID"));
    scope.workspace_id = *id;
    scope.account_epoch = ZV_TRY(record.get<std::uint64_t>("accountEpoch"));
    return scope;
}

std::expected<ScopedRequest, core::JsonError> deserialize_scoped_request(const core::Json& value) {
    const auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "ScopedRequest", .fields = kScopedRequestKeys}));
    return ScopedRequest{.scope = ZV_TRY(read_engineer_scope(*ZV_TRY(record.require("scope"))))};
}

std::string_view engineer_error_name(EngineerErrorCode code) {
    const auto at = static_cast<std::size_t>(code);
    // proceed casts to 18, which is the size of the table, so the bounds check keeps it from
    // reading past the end.
    return at < kEngineerErrorNames.size() ? kEngineerErrorNames[at] : kEngineerErrorNames[0];
}

core::Json engineer_error_json_value(EngineerErrorCode code) { return core::Json(engineer_error_name(code)); }

EngineerErrorCode lap_read_state_from_code(std::string_view text) {
    if (text == "scopeChanged") return EngineerErrorCode::scope_changed;
    if (text == "sourceUnavailable") return EngineerErrorCode::storage_unavailable;
    if (text == "deadline") return EngineerErrorCode::deadline;
    if (text == "cancelled") return EngineerErrorCode::cancelled;
    return EngineerErrorCode::context_unavailable;
}

EngineerErrorCode lap_refusal_code(std::string_view text) {
    // "busy" is tested first because lap_read_state_from_code does not know it and would answer
    // context_unavailable.
    return text == "busy" ? EngineerErrorCode::busy : lap_read_state_from_code(text);
}

}  // namespace zv::engineer
