#include "programmes/action.hpp"

#include <array>
#include <string_view>

namespace zv::programmes {

namespace {

// In code order.
constexpr std::array<std::string_view, 4> kActionNames{"repeat", "skip", "resume", "deactivate"};

}  // namespace

std::expected<ProgrammeAction, core::JsonError> read_programme_action(const core::Json& value) {
    const auto name = core::read_unit_variant(value, "a programme action name");
    if (!name) return std::unexpected(name.error());
    for (std::size_t code = 0; code < kActionNames.size(); ++code) {
        if (*name == kActionNames[code]) return static_cast<ProgrammeAction>(code);
    }
    return std::unexpected(core::unknown_variant(*name, kActionNames));
}

}  // namespace zv::programmes
