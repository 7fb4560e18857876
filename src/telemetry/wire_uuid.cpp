/*
 * Both checks print the parsed UUID and compare it with the input, so a spelling the parser
 * accepts but would not print is refused.
 */
#include "telemetry/wire_uuid.hpp"

namespace zv::telemetry {

bool is_canonical_uuid_text(std::string_view text) {
    auto id = core::parse_uuid(text);
    return id && id->to_string() == text;
}

std::expected<core::Uuid, std::string> parse_wire_uuid(std::string_view text) {
    auto id = core::parse_uuid(text);
    if (!id || *id == core::Uuid{} || id->to_string() != text) return std::unexpected(std::string(kInvalidUuid));
    return *id;
}

}  // namespace zv::telemetry
