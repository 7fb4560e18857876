#pragma once

// Passing an error up without writing the check out each time.
//
//   auto rows = ZV_TRY(read_rows(db));      // a std::expected<T, E>: rows is the T
//   ZV_TRY(write_rows(db, rows));           // a std::expected<void, E>
//
// When the expected holds an error, the enclosing function returns
// std::unexpected(error), and its own return type converts the error as it
// would for a check written out by hand. Otherwise the expression's value
// is the T, moved out of the expected; for void it has none. `expr` is
// evaluated once and kept in a local, so an lvalue expected is copied, not
// emptied. These are GNU statement expressions (g++ and clang both take them);
// __extension__ keeps -Wpedantic quiet.
//
// In a coroutine the check is a statement of its own, because g++ 12 stops
// with an internal compiler error on a co_await inside a statement expression,
// and an awaited result is what a coroutine mostly checks:
//
//   ZV_CO_TRY(auto svg, co_await fetch_map(source, track_id));
//   ZV_CO_TRY_VOID(co_await store(svg));
//
// The declaration is initialized from the moved value; the expected itself
// stays in a hidden local until the end of the enclosing block.

#include <expected>
#include <type_traits>
#include <utility>

namespace zv::core::try_detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// The value of an expected that holds one: the moved T, or nothing for void.
template <class T, class E>
T take(std::expected<T, E>& result) {
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return std::move(*result);
    }
}

}  // namespace zv::core::try_detail

#define ZV_TRY_CAT_(a, b) a##b
#define ZV_TRY_NAME_(a, b) ZV_TRY_CAT_(a, b)

#define ZV_TRY_IMPL_(result, ...)                                                                 \
    __extension__({                                                                              \
        auto result = (__VA_ARGS__);                                                             \
        static_assert(::zv::core::try_detail::IsExpected<decltype(result)>::value,               \
                      "ZV_TRY takes a std::expected");                                           \
        if (!result.has_value()) return ::std::unexpected(::std::move(result).error());          \
        ::zv::core::try_detail::take(result);                                                    \
    })

#define ZV_CO_TRY_CHECK_(result, ...)                                                            \
    auto result = (__VA_ARGS__);                                                                 \
    static_assert(::zv::core::try_detail::IsExpected<decltype(result)>::value,                   \
                  "ZV_CO_TRY takes a std::expected");                                            \
    if (!result.has_value()) co_return ::std::unexpected(::std::move(result).error())

#define ZV_CO_TRY_IMPL_(result, decl, ...)                                                       \
    ZV_CO_TRY_CHECK_(result, __VA_ARGS__);                                                       \
    decl = ::std::move(*result)

// Variadic so that a comma outside parentheses (template arguments) stays part
// of the expression.
#define ZV_TRY(...) ZV_TRY_IMPL_(ZV_TRY_NAME_(zv_try_result_, __COUNTER__), __VA_ARGS__)
#define ZV_CO_TRY(decl, ...) ZV_CO_TRY_IMPL_(ZV_TRY_NAME_(zv_try_result_, __COUNTER__), decl, __VA_ARGS__)
#define ZV_CO_TRY_VOID(...) ZV_CO_TRY_CHECK_(ZV_TRY_NAME_(zv_try_result_, __COUNTER__), __VA_ARGS__)
