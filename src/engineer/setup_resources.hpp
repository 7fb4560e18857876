#pragma once

// Car setup value changes as the engineer's context blocks carry them, and
// their content digest: a list is named by the SHA-256 of one canonical JSON
// text, so that the same changes give the same digest however their numbers
// or keys happened to be written.

#include "core/json.hpp"
#include "engineer/engineer_scope.hpp"

#include <expected>
#include <span>
#include <string>

namespace zv::engineer {

struct SetupValue {
    std::string value_display;  // as shown to the user
    core::Json value_raw;       // any JSON value
};

struct SetupValueChange {
    std::string group;
    std::string key;
    std::string kind;
    SetupValue from;
    SetupValue to;
};

// The value with every object's members in ascending byte order of their
// keys, at every depth; arrays keep their order.
core::Json canonicalize_json(const core::Json& value);

// 64 lower-case hex digits of the SHA-256 of the changes' canonical compact
// JSON, in which a numeric `valueRaw` stands as ["number", "<16 hex digits of
// its IEEE 754 double>"] (negative zero folded into zero). A non-finite
// number: context_unavailable.
std::expected<std::string, EngineerErrorCode> setup_changes_digest(std::span<const SetupValueChange> changes);

}  // namespace zv::engineer
