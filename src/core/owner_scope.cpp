#include "core/owner_scope.hpp"

#include <string_view>

namespace zv::core {

OwnerScopeQueryKeys owner_scope_query_keys(const OwnerScope& scope) {
    const std::string_view environment = scope.environment;
    OwnerScopeQueryKeys keys;
    if (scope.owner_id) keys.owner = scope.owner_id->to_string();
    keys.environment = std::string(environment.substr(0, environment.find(':')));
    return keys;
}

}  // namespace zv::core
