#include "history/cursor_scope.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/uuid.hpp"

namespace zv::history {

namespace {

constexpr std::array<std::string_view, 4> kFields = {"ownerId", "environment", "workspaceId", "accountEpoch"};
constexpr core::RecordShape kShape{.name = "cursor scope", .fields = kFields};

// A present field holding UUID text, or null where `nullable`.
std::expected<std::optional<core::Uuid>, core::JsonError> uuid_field(const core::Record& record,
                                                                      std::string_view name, bool nullable) {
    auto value = record.require(name);
    if (!value) return std::unexpected(std::move(value.error()));
    if ((*value)->is_null() && nullable) return std::optional<core::Uuid>{};
    auto text = core::read_string(**value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto uuid = core::parse_uuid(*text)) return uuid;
    return std::unexpected(core::invalid_value(**value, "a UUID"));
}

}  // namespace

std::expected<core::OwnerScope, core::JsonError> read_cursor_scope(std::string_view text) {
    auto json = core::parse_strict(text);
    if (!json) return std::unexpected(std::move(json.error()));
    auto record = core::Record::read(*json, kShape);
    if (!record) return std::unexpected(std::move(record.error()));

    auto owner = uuid_field(*record, "ownerId", true);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto environment = record->get<std::string>("environment");
    if (!environment) return std::unexpected(std::move(environment.error()));
    auto workspace = uuid_field(*record, "workspaceId", false);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto epoch = record->get<std::uint64_t>("accountEpoch");
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    return core::OwnerScope{std::move(*environment), **workspace, *epoch, *owner};
}

}  // namespace zv::history
