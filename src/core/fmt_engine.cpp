// g++ and clang mangle fmt's engine, vformat_to<char>, differently (its
// signature names a dependent std::is_same), so libfmt's copy, built by g++,
// does not serve units built by clang: there it is instantiated once, here,
// behind the declaration of core/fmt_extern.hpp.
#if defined(__clang__) && !defined(FMT_HEADER_ONLY)
#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                       basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
