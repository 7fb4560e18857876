#include "programmes/action.hpp"

#include <array>
#include <string_view>

#include "core/try.hpp"

namespace zv::programmes {

namespace {

// In code order.
constexpr std::array<std::string_view, 4> kActionNames{"repeat", "skip", "resume", "deactivate"};

}  // namespace

std::expected<ProgrammeAction, core::JsonError> read_programme_action(const core::Json& value) {
    const std::string_view name = ZV_TRY(core::read_unit_variant(value, "a programme action name"));
    for (std::size_t code = 0; code < kActionNames.size(); ++code) {
        if (name == kActionNames[code]) return static_cast<ProgrammeAction>(code);
    }
    return std::unexpected(core::unknown_variant(name, kActionNames));
}

}  // namespace zv::programmes
