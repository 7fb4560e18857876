/*
 * Turns a scope into the values its SQL filter binds and decides whether a scope is well formed.
 * The two are independent: building the keys checks nothing, so a malformed scope still yields
 * keys.
 */
#include "core/owner_scope.hpp"

#include <string_view>

namespace zv::core {

OwnerScopeQueryKeys owner_scope_query_keys(const OwnerScope& scope) {
    const std::string_view environment = scope.environment;
    OwnerScopeQueryKeys keys;
    if (scope.owner_id) keys.owner = scope.owner_id->to_string();
    // Without a ':' find returns npos and substr keeps the whole text; "prod:eu" gives "prod".
    keys.environment = std::string(environment.substr(0, environment.find(':')));
    return keys;
}

bool is_valid_scope_environment(std::string_view environment) {
    if (environment.empty() || environment.size() > 96) return false;
    for (const char c : environment) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '_' || c == '-' || c == '.' || c == ':';
        if (!allowed) return false;
    }
    return true;
}

bool is_valid_owner_scope(const OwnerScope& scope) {
    if (!is_valid_scope_environment(scope.environment)) return false;
    const Uuid nil{};
    if (scope.workspace_id == nil || scope.account_epoch == 0) return false;
    // A missing owner passes; a present but nil one fails.
    return !(scope.owner_id && *scope.owner_id == nil);
}

}  // namespace zv::core
