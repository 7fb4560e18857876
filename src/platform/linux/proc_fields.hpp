#pragma once

// Reading the text tables under /proc: fields separated by runs of blanks.

#include <cstddef>
#include <string_view>

namespace zv::platform::linux_impl {

// Splits `line` into at most `N` fields; the count found.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::string_view (&fields)[N]) {
    std::size_t count = 0;
    while (count < N) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        fields[count++] = line.substr(0, end);
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return count;
}

}  // namespace zv::platform::linux_impl
