#pragma once

// One strict JSON reader for everything that arrives from outside (files, IPC
// arguments, HTTP replies, agent streams), small helpers that decode records
// from it with fixed error wording, and our own compact writers so that float
// text and key order are under our control (digests depend on the exact bytes).

#include "core/try.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::core {

// Members keep the order in which they were read or inserted.
using Json = nlohmann::ordered_json;

// The value as JSON, or null when it is absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

enum class JsonErrorKind : std::uint8_t {
    Syntax,            // not JSON: bad token, comment, NaN literal, bad UTF-8, trailing text
    TooLarge,          // input longer than the limit
    TooDeep,           // arrays/objects nested deeper than the limit
    StringTooLong,     // a string or key longer than the limit
    NumberOutOfRange,  // a number whose magnitude does not fit a double
    DuplicateField,
    UnknownField,
    MissingField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    NonFinite,  // writing a NaN or infinity where null is not acceptable
};

struct JsonError {
    JsonErrorKind kind = JsonErrorKind::Syntax;
    std::string message;
    // Bytes of the text consumed when reading stopped; 0 for errors that are
    // not about text (decoding a value, writing).
    std::size_t offset = 0;
};

struct JsonLimits {
    std::size_t max_bytes = std::size_t{16} << 20;
    std::size_t max_depth = 64;
    std::size_t max_string_bytes = std::size_t{4} << 20;
};

// Refuses duplicate keys, comments, NaN/Infinity, a byte order mark, invalid
// UTF-8 and anything after the value. `1` reads as an integer (unsigned when
// not negative), `1.0` and `1e0` as floats.
std::expected<Json, JsonError> parse_strict(std::string_view text, const JsonLimits& limits = {});

// The four characters JSON allows between tokens.
constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- decoding ---------------------------------------------------------------

// What a value is, in error texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_json(const Json& value);

JsonError invalid_type(const Json& found, std::string_view expected);
JsonError invalid_value(const Json& found, std::string_view expected);
JsonError invalid_length(std::size_t given, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

namespace json_detail {
// Rounds to the nearest float as IEEE conversion does, without the undefined
// behaviour of casting a double beyond the float range.
float to_f32(double d);

std::expected<std::int64_t, JsonError> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                                   std::string_view name);
std::expected<std::uint64_t, JsonError> read_unsigned(const Json& v, std::uint64_t max,
                                                      std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace json_detail

std::expected<bool, JsonError> read_bool(const Json& v);
// The name of a variant that carries no data: a string, or an object holding
// that one key with null. Which names exist is the caller's check.
std::expected<std::string_view, JsonError> read_unit_variant(const Json& v, std::string_view expected);
// A view into `v`; valid while `v` lives.
std::expected<std::string_view, JsonError> read_string(const Json& v);
// Any number; an integer is accepted where a float is expected.
std::expected<double, JsonError> read_f64(const Json& v);
// Any number within the range of a 32-bit float, rounded to it.
std::expected<float, JsonError> read_f32(const Json& v);
std::expected<std::span<const Json>, JsonError> read_array(const Json& v);
// An array whose every element is a string.
std::expected<std::vector<std::string>, JsonError> read_text_list(const Json& v);

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                      !std::same_as<T, wchar_t>;

// Only a JSON integer within T's range; a float is never taken for an integer.
template <JsonInteger T>
std::expected<T, JsonError> read_integer(const Json& v) {
    constexpr auto name = json_detail::integer_name<T>();
    // (g++ 12's std::expected has no transform/and_then.)
    if constexpr (std::is_signed_v<T>) {
        auto r = ZV_TRY(
            json_detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
        return static_cast<T>(r);
    } else {
        auto r = ZV_TRY(json_detail::read_unsigned(v, std::numeric_limits<T>::max(), name));
        return static_cast<T>(r);
    }
}

// read<T> for the scalar types a record field usually has.
template <class T>
std::expected<T, JsonError> read(const Json& v) {
    if constexpr (std::same_as<T, bool>) {
        return read_bool(v);
    } else if constexpr (JsonInteger<T>) {
        return read_integer<T>(v);
    } else if constexpr (std::same_as<T, double>) {
        return read_f64(v);
    } else if constexpr (std::same_as<T, float>) {
        return read_f32(v);
    } else if constexpr (std::same_as<T, std::string>) {
        auto r = ZV_TRY(read_string(v));
        return std::string(r);
    } else if constexpr (std::same_as<T, std::string_view>) {
        return read_string(v);
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
        return read_text_list(v);
    } else {
        static_assert(std::same_as<T, std::span<const Json>>, "no reader for this type");
        return read_array(v);
    }
}

// The shape of a record: its name and fields in declaration order (keep the
// names in static storage: a Record refers to them). The record may come as
// an object or, where `allow_array`, as the array of its field values in
// that order.
struct RecordShape {
    static constexpr std::size_t all_fields = std::numeric_limits<std::size_t>::max();

    std::string_view name;
    std::span<const std::string_view> fields;
    // Array form: how many leading values must be present; the rest may be
    // left off and then read as absent.
    std::size_t min_elements = all_fields;
    bool allow_array = true;
    bool ignore_unknown = false;
};

class Record {
public:
    // Checks the key set (unknown fields unless ignored, duplicates) or the
    // array length; field values are read later through the accessors.
    static std::expected<Record, JsonError> read(const Json& value, const RecordShape& shape);
    // The record points into the value, which must outlive it.
    static std::expected<Record, JsonError> read(Json&& value, const RecordShape& shape) = delete;

    // The field's value, or nullptr when absent (also for a name the shape
    // does not list); a JSON null is a value.
    const Json* find(std::string_view field) const;
    // As find, but absence is "missing field".
    std::expected<const Json*, JsonError> require(std::string_view field) const;

    // Required and not null.
    template <class T>
    std::expected<T, JsonError> get(std::string_view field) const {
        auto v = ZV_TRY(require(field));
        return core::read<T>(*v);
    }
    // May be absent or null.
    template <class T>
    std::expected<std::optional<T>, JsonError> get_optional(std::string_view field) const {
        return optional_of<T>(find(field));
    }
    // Must be present, may be null.
    template <class T>
    std::expected<std::optional<T>, JsonError> get_nullable(std::string_view field) const {
        auto v = ZV_TRY(require(field));
        return optional_of<T>(v);
    }

private:
    Record(std::span<const std::string_view> fields, std::vector<const Json*> slots)
        : fields_(fields), slots_(std::move(slots)) {}

    template <class T>
    static std::expected<std::optional<T>, JsonError> optional_of(const Json* v) {
        if (v == nullptr || v->is_null()) return std::optional<T>{};
        auto r = ZV_TRY(core::read<T>(*v));
        return std::optional<T>(std::move(r));
    }

    std::span<const std::string_view> fields_;
    std::vector<const Json*> slots_;
};

// ---- writing ----------------------------------------------------------------

enum class KeyOrder : std::uint8_t {
    AsStored,  // the order the object holds
    Sorted,    // ascending byte order of keys, at every level
};

// How a float held as double is written. Integers are always written as
// integers and whole floats always carry ".0" or an exponent.
enum class FloatForm : std::uint8_t {
    Shortest,     // shortest text that reads back to the same double
    F32Shortest,  // the value is a 32-bit float: shortest text for that float
    F32Widened,   // the value is a 32-bit float widened: shortest text of the double
};

struct WriteOptions {
    KeyOrder keys = KeyOrder::AsStored;
    FloatForm floats = FloatForm::Shortest;
};

// Compact (no white space). A NaN or infinity is written as null.
void append_json(std::string& out, const Json& value, const WriteOptions& options = {});
std::string write_json(const Json& value, const WriteOptions& options = {});
// As write_json, but a NaN or infinity anywhere is an error instead of null.
std::expected<std::string, JsonError> write_json_finite(const Json& value, const WriteOptions& options = {});

// Building blocks for hand-written text forms. Floats: plain decimals for
// 1e-5 <= |v| < 1e16 (1e-6 and 1e13 for f32), otherwise d.ddde-x; null when
// not finite.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
// The same text written at `out`, which has room for kShortestFloatChars
// bytes; returns its end.
inline constexpr std::size_t kShortestFloatChars = 32;
char* write_f64(char* out, double v);
char* write_f32(char* out, float v);
// Quoted; escapes ", \ and control characters; other text stays UTF-8, and a
// byte that is not valid UTF-8 becomes U+FFFD so the output stays readable.
void append_json_string(std::string& out, std::string_view s);
// One key of a hand-written object: "," before every key but the first, then
// the quoted key and ":".
void append_json_key(std::string& out, bool& first, std::string_view key);

// Both of the same kind and equal (the integers one kind, so 7 and 7.0
// differ), objects member by member whatever their order.
bool same_json_value(const Json& a, const Json& b);
// Canonical form for digests: sorted keys, compact, shortest doubles.
std::string canonical_json(const Json& value);
// Lower-case hex SHA-256 of canonical_json(value).
std::string canonical_sha256_hex(const Json& value);

}  // namespace zv::core
