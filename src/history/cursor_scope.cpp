/*
 * Turns the JSON text of a cursor's scope into an owner scope: strict parse, shape check, then the
 * four fields one by one, with the first failure returned as the error.
 */
#include "history/cursor_scope.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "core/uuid.hpp"

namespace zv::history {

namespace {

constexpr std::array<std::string_view, 4> kFields = {"ownerId", "environment", "workspaceId", "accountEpoch"};
constexpr core::RecordShape kShape{.name = "cursor scope", .fields = kFields};

// A present field holding UUID text, or null where `nullable`.
std::expected<std::optional<core::Uuid>, core::JsonError> uuid_field(const core::Record& record,
                                                                      std::string_view name, bool nullable) {
    // A missing key is an error even where null is allowed; only an explicit null gives the empty
    // result.
    auto value = ZV_TRY(record.require(name));
    if (value->is_null() && nullable) return std::optional<core::Uuid>{};
    auto text = ZV_TRY(core::read_string(*value));
    if (auto uuid = core::parse_uuid(text)) return uuid;
    return std::unexpected(core::invalid_value(*value, "a UUID"));
}

}  // namespace

std::expected<core::OwnerScope, core::JsonError> read_cursor_scope(std::string_view text) {
    auto json = ZV_TRY(core::parse_strict(text));
    auto record = ZV_TRY(core::Record::read(json, kShape));

    auto owner = ZV_TRY(uuid_field(record, "ownerId", true));
    auto environment = ZV_TRY(record.get<std::string>("environment"));
    auto workspace = ZV_TRY(uuid_field(record, "workspaceId", false));
    auto epoch = ZV_TRY(record.get<std::uint64_t>("accountEpoch"));
    // The workspace can be dereferenced because it was read as not nullable: a null there has
    // already ended in an error. The owner stays optional, empty for a null "ownerId".
    return core::OwnerScope{std::move(environment), *workspace, epoch, owner};
}

}  // namespace zv::history
