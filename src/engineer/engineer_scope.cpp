#include "engineer/engineer_scope.hpp"

#include "core/owner_scope.hpp"

#include <utility>

namespace zv::engineer {

namespace {

// The largest integer a JSON number carries exactly.
constexpr std::uint64_t kMaxScopeEpoch = (std::uint64_t{1} << 53) - 1;

bool is_canonical_account_id(const std::string& text) {
    const auto parsed = core::parse_uuid(text);
    return parsed && parsed->to_string() == text;
}

}  // namespace

bool is_valid_engineer_scope(const EngineerScope& scope) {
    if (scope.workspace_id == core::Uuid{}) return false;
    if (scope.account_epoch == 0 || scope.account_epoch > kMaxScopeEpoch) return false;
    if (!core::is_valid_scope_environment(scope.environment)) return false;
    return scope.account_id == scope.workspace_id.to_string() || is_canonical_account_id(scope.account_id);
}

std::optional<EngineerScope> new_engineer_scope(const std::optional<core::Uuid>& account, std::string environment,
                                                core::Uuid workspace, std::uint64_t account_epoch) {
    EngineerScope scope{.account_id = account ? account->to_string() : workspace.to_string(),
                        .environment = std::move(environment),
                        .workspace_id = workspace,
                        .account_epoch = account_epoch};
    if (!is_valid_engineer_scope(scope)) return std::nullopt;
    return scope;
}

bool engineer_scopes_differ(const EngineerScope& a, const EngineerScope& b) {
    return a.account_epoch != b.account_epoch || a.account_id != b.account_id || a.environment != b.environment ||
           a.workspace_id != b.workspace_id;
}

EngineerErrorCode lap_read_state_from_code(std::string_view text) {
    if (text == "scopeChanged") return EngineerErrorCode::scope_changed;
    if (text == "sourceUnavailable") return EngineerErrorCode::storage_unavailable;
    if (text == "deadline") return EngineerErrorCode::deadline;
    if (text == "cancelled") return EngineerErrorCode::cancelled;
    return EngineerErrorCode::context_unavailable;
}

EngineerErrorCode lap_refusal_code(std::string_view text) {
    return text == "busy" ? EngineerErrorCode::busy : lap_read_state_from_code(text);
}

}  // namespace zv::engineer
