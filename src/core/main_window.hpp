#pragma once

#include <string_view>

namespace zv::core {

// Label of the main window; checks that act for it alone compare byte for byte.
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace zv::core
