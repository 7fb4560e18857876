#pragma once

// The strict reading and compact writing shared by every widget settings
// record. A record describes itself once (its name and its fields in declared
// order, each with what an absent key means and when the writer leaves it
// out); reading walks the members in the order they arrive and stops at the
// first error, and writing puts the fields in declared order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/try.hpp"

namespace zv::readout::codec {

using core::Json;
using core::JsonError;

template <class T>
using Read = std::expected<T, JsonError>;
using Status = std::expected<void, JsonError>;

// ---- enumerations -------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names`
// in declared order; the enum's values are 0 to N - 1.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// The index of `name` in `names`, or nothing.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name);

// A text of the list, or an object holding one such key with null (or, where
// `empty_object_too`, an empty object). Numbers are never taken.
Read<std::size_t> read_enum_index(const Json& v, std::span<const std::string_view> names, bool empty_object_too);

template <NamedEnum E>
Status read_value(const Json& v, E& out) {
    out = static_cast<E>(ZV_TRY(read_enum_index(v, EnumNames<E>::names, true)));
    return {};
}

template <NamedEnum E>
void write_value(std::string& out, E e) {
    core::append_json_string(out, enum_name(e));
}

// ---- scalars -------------------------------------------------------------------

Status read_value(const Json& v, bool& out);
Status read_value(const Json& v, double& out);
Status read_value(const Json& v, std::string& out);

template <core::JsonInteger T>
Status read_value(const Json& v, T& out) {
    out = ZV_TRY(core::read_integer<T>(v));
    return {};
}

// A list of unsigned 32-bit numbers of any length.
Status read_value(const Json& v, std::vector<std::uint32_t>& out);

void write_value(std::string& out, bool v);
void write_value(std::string& out, double v);
void write_value(std::string& out, const std::string& v);

template <core::JsonInteger T>
void write_value(std::string& out, T v) {
    out += std::to_string(v);
}

// For the settings checks: `v` equals one of the listed values (floats
// compared exactly, so a NaN never passes).
template <class T>
bool one_of(T v, std::initializer_list<T> allowed) {
    for (const T a : allowed) {
        if (v == a) return true;
    }
    return false;
}

// ---- records -------------------------------------------------------------------

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    // The value an absent key reads as; nullptr: the key is required.
    M (*absent)() = nullptr;
    // When it answers true the writer leaves the member out.
    bool (*omit)(const M&) = nullptr;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, M (*absent)(),
                                bool (*omit)(const M&) = nullptr) {
    return {key, member, absent, omit};
}

// Switches that read as off (or on) when absent and are written only when
// they differ from that.
constexpr bool absent_off() { return false; }
constexpr bool absent_on() { return true; }
constexpr bool is_off(const bool& v) { return !v; }
constexpr bool is_on(const bool& v) { return v; }

// Specialise with `static constexpr std::string_view name` and
// `static constexpr auto fields()` returning a tuple of Field. Optional:
// `static constexpr std::string_view object_only` (the expectation text when
// the record is read from objects only), `static constexpr std::string_view
// duplicate` (the message for a repeated key) and `static constexpr
// std::size_t min_elements` (leading values an array must hold).
template <class R>
struct RecordShape;

template <class R>
concept ShapedRecord = requires { RecordShape<R>::name; RecordShape<R>::fields(); };

template <ShapedRecord R>
constexpr std::size_t field_count = std::tuple_size_v<decltype(RecordShape<R>::fields())>;

template <ShapedRecord R>
constexpr auto field_names() {
    return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      RecordShape<R>::fields());
}

template <ShapedRecord R>
inline constexpr auto names_of = field_names<R>();

// Calls fn(std::integral_constant<I>, field) for each field in order.
template <class Tuple, class Fn>
constexpr void for_each_field(const Tuple& fields, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

JsonError array_too_short(std::size_t given, std::string_view record, std::size_t fields);
JsonError array_too_long(std::size_t given, std::size_t fields);
JsonError plain_error(core::JsonErrorKind kind, std::string message);

// Declared ahead so that nested records and arrays find each other.
template <ShapedRecord R>
Status read_value(const Json& v, R& out);
template <ShapedRecord R>
void write_value(std::string& out, const R& r);
template <class T, std::size_t N>
Status read_value(const Json& v, std::array<T, N>& out);
template <class T, std::size_t N>
void write_value(std::string& out, const std::array<T, N>& values);

namespace detail {

template <ShapedRecord R>
constexpr std::size_t min_elements() {
    if constexpr (requires { RecordShape<R>::min_elements; }) {
        return RecordShape<R>::min_elements;
    } else {
        // Through the last field that has no absent value.
        std::size_t min = 0;
        for_each_field(RecordShape<R>::fields(), [&](auto i, const auto& f) {
            if (f.absent == nullptr) min = i + 1;
        });
        return min;
    }
}

template <ShapedRecord R>
Status read_field(const Json& v, std::size_t index, R& out) {
    Status status;
    for_each_field(RecordShape<R>::fields(), [&](auto i, const auto& f) {
        if (i == index) status = read_value(v, out.*(f.member));
    });
    return status;
}

}  // namespace detail

// The members of a record read from an object, in arrival order; absent
// fields are looked for afterwards, in declared order.
template <ShapedRecord R>
Status read_record_object(const Json::object_t& members, R& out) {
    constexpr auto& names = names_of<R>;
    std::array<bool, names.size()> seen{};
    for (const auto& [key, member] : members) {
        const auto i = index_of(names, key);
        if (!i) return std::unexpected(core::unknown_field(key, names));
        if (seen[*i]) {
            if constexpr (requires { RecordShape<R>::duplicate; }) {
                return std::unexpected(plain_error(core::JsonErrorKind::DuplicateField, std::string(RecordShape<R>::duplicate)));
            } else {
                return std::unexpected(core::duplicate_field(key));
            }
        }
        seen[*i] = true;
        if (auto s = detail::read_field(member, *i, out); !s) return s;
    }
    Status status;
    for_each_field(RecordShape<R>::fields(), [&](auto i, const auto& f) {
        if (!status || seen[i]) return;
        if (f.absent != nullptr) {
            out.*(f.member) = f.absent();
        } else {
            status = std::unexpected(core::missing_field(f.key));
        }
    });
    return status;
}

// A record given as the array of its field values in declared order.
template <ShapedRecord R>
Status read_record_array(std::span<const Json> values, R& out) {
    constexpr std::size_t n = field_count<R>;
    const std::size_t given = values.size();
    for (std::size_t i = 0; i < std::min(given, n); ++i) {
        if (auto s = detail::read_field(values[i], i, out); !s) return s;
    }
    if (given < detail::min_elements<R>()) {
        return std::unexpected(array_too_short(given, RecordShape<R>::name, n));
    }
    if (given > n) return std::unexpected(array_too_long(given, n));
    for_each_field(RecordShape<R>::fields(), [&](auto i, const auto& f) {
        if (i >= given && f.absent != nullptr) out.*(f.member) = f.absent();
    });
    return {};
}

template <ShapedRecord R>
Status read_value(const Json& v, R& out) {
    if constexpr (requires { RecordShape<R>::object_only; }) {
        const auto* members = v.get_ptr<const Json::object_t*>();
        if (members == nullptr) return std::unexpected(core::invalid_type(v, RecordShape<R>::object_only));
        return read_record_object(*members, out);
    } else {
        if (const auto* members = v.get_ptr<const Json::object_t*>()) return read_record_object(*members, out);
        if (const auto* values = v.get_ptr<const Json::array_t*>()) return read_record_array(*values, out);
        return std::unexpected(core::invalid_type(v, "struct " + std::string(RecordShape<R>::name)));
    }
}

template <ShapedRecord R>
Read<R> read_record(const Json& v) {
    R out{};
    ZV_TRY(read_value(v, out));
    return out;
}

// The record's members after an opening that already holds others (`first`
// false) or none.
template <ShapedRecord R>
void write_members(std::string& out, bool& first, const R& r) {
    for_each_field(RecordShape<R>::fields(), [&](auto, const auto& f) {
        const auto& value = r.*(f.member);
        if (f.omit != nullptr && f.omit(value)) return;
        core::append_json_key(out, first, f.key);
        write_value(out, value);
    });
}

template <ShapedRecord R>
void write_value(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    write_members(out, first, r);
    out += '}';
}

// ---- fixed-length arrays -------------------------------------------------------

// An array of exactly N values; the messages name "an array of length N".
template <class T, std::size_t N>
Status read_value(const Json& v, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    const auto* values = v.get_ptr<const Json::array_t*>();
    if (values == nullptr) return std::unexpected(core::invalid_type(v, expected));
    for (std::size_t i = 0; i < std::min(values->size(), N); ++i) {
        if (auto s = read_value((*values)[i], out[i]); !s) return s;
    }
    if (values->size() < N) return std::unexpected(core::invalid_length(values->size(), expected));
    if (values->size() > N) return std::unexpected(array_too_long(values->size(), N));
    return {};
}

template <class T, std::size_t N>
void write_value(std::string& out, const std::array<T, N>& values) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ',';
        write_value(out, values[i]);
    }
    out += ']';
}

// ---- tagged unions -------------------------------------------------------------

// The tag of an internally tagged union: its text or, where numbers are taken,
// its variant number.
Read<std::size_t> read_tag(const Json& tag, std::span<const std::string_view> names, bool numbers_too);

struct TaggedMembers {
    std::size_t variant = 0;
    Json rest;  // the other members (an object), or the further values (an array)
};

// Finds the tag `tag_key` of a union given as an object (the tag anywhere
// among the members) or as an array (the tag first); `union_name` goes into
// "internally tagged enum ...".
Read<TaggedMembers> split_tagged(const Json& v, std::string_view tag_key, std::string_view union_name,
                                 std::span<const std::string_view> names, bool numbers_too);

// A variant that carries nothing: in the array form no further value may
// follow. Its object form ignores or refuses further members as its caller
// says.
Status expect_no_further_values(const TaggedMembers& m);

}  // namespace zv::readout::codec

namespace zv::readout::codec {

// The content of a union variant that holds exactly one member `key[0]` (its
// object form) or one value (its array form), such as a manual zone list.
template <class T>
Status read_single_member(const TaggedMembers& m, const std::array<std::string_view, 1>& key,
                          std::string_view variant, T& out) {
    if (m.rest.is_array()) {
        if (m.rest.empty()) {
            return std::unexpected(core::invalid_length(0, "struct variant " + std::string(variant) + " with 1 element"));
        }
        if (m.rest.size() > 1) return std::unexpected(array_too_long(m.rest.size(), 1));
        return read_value(m.rest[0], out);
    }
    bool seen = false;
    for (const auto& [k, member] : m.rest.items()) {
        if (k != key[0]) return std::unexpected(core::unknown_field(k, key));
        if (seen) return std::unexpected(core::duplicate_field(k));
        seen = true;
        if (auto s = read_value(member, out); !s) return s;
    }
    if (!seen) return std::unexpected(core::missing_field(key[0]));
    return {};
}

}  // namespace zv::readout::codec
