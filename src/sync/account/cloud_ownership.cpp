/*
 * Writes the request bodies for the session verification endpoint and reads its two kinds of
 * reply. Both readers work in the same steps: strict JSON parse, a record check against a fixed
 * shape, then the typed fields. The first step that fails ends the read with its message, so
 * callers get a complete value or an error.
 */
#include "sync/account/cloud_ownership.hpp"

#include "core/json.hpp"
#include "core/try.hpp"

#include <array>

namespace zv::sync {

namespace {

// The order counts: in the array form a value is matched to its field by position, so
// [["a"],["b"]] reads "a" as existing and "b" as deleted.
constexpr std::array<std::string_view, 2> kOwnershipFields{"existing_ids", "deleted"};
constexpr core::RecordShape kOwnershipShape{
    .name = "CloudOwnership",
    .fields = kOwnershipFields,
    // The array form may leave `deleted` off as the object form may.
    .min_elements = 1,
    .allow_array = true,
    .ignore_unknown = true,
};

constexpr std::array<std::string_view, 1> kCountFields{"count"};
constexpr core::RecordShape kCountShape{
    .name = "CountResponse",
    .fields = kCountFields,
    .allow_array = true,
    .ignore_unknown = true,
};

// All or nothing: one element that is not a string fails the whole list, so a damaged reply is not
// taken for a shorter one.
std::expected<std::vector<std::string>, std::string> read_ids(const core::Json& value) {
    auto elements = core::read_array(value);
    if (!elements) return std::unexpected(std::move(elements.error().message));
    std::vector<std::string> ids;
    ids.reserve(elements->size());
    for (const core::Json& element : *elements) {
        auto id = core::read<std::string>(element);
        if (!id) return std::unexpected(std::move(id.error().message));
        ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace

std::string verify_sync_body(std::span<const std::string> session_ids) {
    core::Json body = core::Json::object();
    // Set before the loop, so an empty span still sends an empty array under the key.
    body["session_ids"] = core::Json::array();
    for (const auto& id : session_ids) body["session_ids"].push_back(id);
    return core::write_json(body);
}

std::expected<CloudOwnership, std::string> parse_cloud_ownership(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = core::Record::read(*parsed, kOwnershipShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    auto existing = record->require("existing_ids");
    if (!existing) return std::unexpected(std::move(existing.error().message));
    auto existing_ids = ZV_TRY(read_ids(**existing));
    CloudOwnership ownership{std::move(existing_ids), {}};
    // A missing field leaves the list empty, but a field that is present and malformed fails the
    // whole reply.
    if (const core::Json* deleted = record->find("deleted")) {
        auto deleted_ids = ZV_TRY(read_ids(*deleted));
        ownership.deleted = std::move(deleted_ids);
    }
    return ownership;
}

std::string verify_sync_count_body() { return core::write_json(core::Json{{"mode", "count"}}); }

std::expected<std::uint32_t, std::string> parse_cloud_session_count(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = core::Record::read(*parsed, kCountShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    // The typed read carries the range rule: a count that does not fit 32 unsigned bits is an
    // error and is not cut down.
    auto count = record->get<std::uint32_t>("count");
    if (!count) return std::unexpected(std::move(count.error().message));
    return *count;
}

}  // namespace zv::sync
