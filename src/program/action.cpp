/*
 * Reads a programme action from JSON, given as a string or as an object with a single null member.
 */
#include "program/action.hpp"

#include <array>
#include <string_view>

namespace zv::program {

namespace {

// In code order.
constexpr std::array<std::string_view, 4> kActionNames{"repeat", "skip", "resume", "deactivate"};

}  // namespace

// Both "skip" and {"skip": null} give code 1. The table index becomes the enum value, so names and
// enumerators must keep the same order.
std::expected<ProgrammeAction, core::JsonError> read_programme_action(const core::Json& value) {
    std::string_view name;
    if (value.is_string()) {
        name = value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return std::unexpected(core::invalid_type(value, "a programme action name"));
    }
    for (std::size_t code = 0; code < kActionNames.size(); ++code) {
        if (name == kActionNames[code]) return static_cast<ProgrammeAction>(code);
    }
    return std::unexpected(core::unknown_variant(name, kActionNames));
}

}  // namespace zv::program
