/*
 * Builds one valid scope, applies a single change to a fresh copy of it per table row, and
 * compares the validity check's answer with the expected one. A row that fails therefore points at
 * one field, and its name is printed with the failure.
 */
#include "core/owner_scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::core {
namespace {

OwnerScope sound_owner_scope() {
    // The owner stays an optional while the workspace is unwrapped, so a scope may lack an owner
    // but not a workspace.
    return OwnerScope{
        .environment = "production",
        .workspace_id = *parse_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"),
        .account_epoch = 1,
        .owner_id = parse_uuid("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"),
    };
}

TEST(OwnerScopeValidity, Cases) {
    struct Case {
        const char* name;
        std::function<void(OwnerScope&)> change;
        bool valid;
    };
    // The environment may hold 96 bytes but not 97; "staging:" plus 64 digits is 72. An absent
    // owner passes, a nil one does not.
    const std::vector<Case> cases = {
        {"as built", [](OwnerScope&) {}, true},
        {"96-byte environment", [](OwnerScope& s) { s.environment = std::string(96, 'e'); }, true},
        {"97-byte environment", [](OwnerScope& s) { s.environment = std::string(97, 'e'); }, false},
        {"empty environment", [](OwnerScope& s) { s.environment.clear(); }, false},
        {"word, colon and 64 hex digits", [](OwnerScope& s) { s.environment = "staging:" + std::string(64, 'a'); },
         true},
        {"space", [](OwnerScope& s) { s.environment = "prod uction"; }, false},
        {"slash", [](OwnerScope& s) { s.environment = "prod/uction"; }, false},
        {"accented letter", [](OwnerScope& s) { s.environment = "producci\xc3\xb3n"; }, false},
        {"nil workspace", [](OwnerScope& s) { s.workspace_id = Uuid{}; }, false},
        {"epoch 0", [](OwnerScope& s) { s.account_epoch = 0; }, false},
        {"nil owner", [](OwnerScope& s) { s.owner_id = Uuid{}; }, false},
        {"no owner", [](OwnerScope& s) { s.owner_id.reset(); }, true},
    };
    for (const Case& c : cases) {
        OwnerScope scope = sound_owner_scope();
        c.change(scope);
        EXPECT_EQ(is_valid_owner_scope(scope), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace zv::core
