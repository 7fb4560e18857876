#pragma once

// Field readers for strict records read in one pass: each reads one field
// of a record into its member unless an earlier field already failed, so
// that the first failure is the record's.

#include "core/json.hpp"
#include "core/json_tagged.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_native.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zv::workspace {

template <class T>
void read_field_into(const core::Record& record, std::string_view field, T& out,
                     std::optional<core::JsonError>& failure) {
    if (failure) return;
    auto value = record.get<T>(field);
    if (!value) {
        failure = std::move(value.error());
        return;
    }
    out = std::move(*value);
}

inline void read_nullable_text_into(const core::Record& record, std::string_view field,
                                    std::optional<std::string>& out, std::optional<core::JsonError>& failure) {
    if (failure) return;
    auto value = record.get_nullable<std::string>(field);
    if (!value) {
        failure = std::move(value.error());
        return;
    }
    out = std::move(*value);
}

template <class Reader, class T>
void read_nested_into(const core::Record& record, std::string_view field, Reader read, T& out,
                      std::optional<core::JsonError>& failure) {
    if (failure) return;
    auto value = record.require(field);
    if (!value) {
        failure = std::move(value.error());
        return;
    }
    auto nested = read(**value);
    if (!nested) {
        failure = std::move(nested.error());
        return;
    }
    out = std::move(*nested);
}

// 1 (required) or 0 to `max` bytes, without a NUL byte.
inline bool is_bounded_text(std::string_view text, bool required, std::size_t max) {
    return text.size() >= (required ? 1U : 0U) && text.size() <= max && text.find('\0') == std::string_view::npos;
}

// A UUID in its canonical lower-case hyphenated RFC 4122 text only, as the
// backend's action replies name their ids.
inline std::expected<core::Uuid, core::JsonError> read_rfc4122_uuid_field(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto uuid = core::parse_rfc4122_uuid(text);
    if (!uuid) return std::unexpected(core::invalid_value(value, "a canonical UUID"));
    return *uuid;
}

// The tag of an internally tagged record named `name`: the member "kind"
// of an object, the first value of the array form; its index in `tags`.
inline std::expected<std::size_t, core::JsonError> read_kind_tag(const core::Json& value,
                                                                 std::span<const std::string_view> tags,
                                                                 std::string_view name) {
    return core::read_tag_index(value, "kind", tags, name);
}

// A record read from JSON text: one value and nothing after it but white space.
template <class Reader>
auto read_text_with(std::string_view text, Reader read) -> decltype(read(std::declval<const core::Json&>())) {
    auto json = ZV_TRY(core::parse_strict(text));
    return read(json);
}

// The members the backend's action replies open with: schemaVersion,
// contract, ownerId, operationId, sessionId (canonical ids) and sim.
template <class Reply>
void read_action_reply_ids(const core::Record& record, Reply& reply, std::optional<core::JsonError>& failure) {
    read_field_into(record, "schemaVersion", reply.schema_version, failure);
    read_field_into(record, "contract", reply.contract, failure);
    read_nested_into(record, "ownerId", read_rfc4122_uuid_field, reply.owner_id, failure);
    read_nested_into(record, "operationId", read_rfc4122_uuid_field, reply.operation_id, failure);
    read_nested_into(record, "sessionId", read_rfc4122_uuid_field, reply.session_id, failure);
    read_nested_into(record, "sim", telemetry::read_wire_simulator_field, reply.sim, failure);
}

template <class Reply>
void write_action_reply_ids(core::Json& out, const Reply& reply) {
    out["schemaVersion"] = reply.schema_version;
    out["contract"] = reply.contract;
    out["ownerId"] = reply.owner_id.to_string();
    out["operationId"] = reply.operation_id.to_string();
    out["sessionId"] = reply.session_id.to_string();
    out["sim"] = core::simulator_kind_text(reply.sim);
}

}  // namespace zv::workspace
