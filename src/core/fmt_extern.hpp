#pragma once

// The formatting engine of the fmt library is compiled once, in the shared
// library: every log line and fmt::format_to goes through
// fmt::detail::vformat_to<char>, which libfmt exports, but fmt's header leaves
// it to be instantiated in every file that formats, with the integer, float
// and escaping writers it calls (about 470 KB of code per unit at -O0, the
// largest part of what each unit emits). zv_core puts this header in front of
// every C++ file that uses it (-include), so the declaration is seen before
// any use.
#include <fmt/format.h>

#ifndef FMT_HEADER_ONLY
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
