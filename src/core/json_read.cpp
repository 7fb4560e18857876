/*
 * Turns JSON text into a Json tree under strict limits, then decodes such trees into typed values,
 * with every failure returned as a JsonError. parse_strict checks size and byte order mark, then
 * runs the library's SAX parser over counting iterators; the parser's events drive StrictHandler,
 * which builds the tree in place and stops at the first refusal. Handler and iterators share one
 * byte counter, so it must outlive them. The decoding half works on a finished tree: small readers
 * check the stored type and range, and Record matches an object or array to a list of field names.
 * Views, spans and pointers they return borrow from the Json passed in, which must outlive them.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"
#include "core/try.hpp"

namespace zv::core {

namespace {

// Errors found while decoding a tree have no text position, so they keep the default offset of 0.
JsonError make_error(JsonErrorKind kind, std::string message, std::size_t offset = 0) {
    return JsonError{kind, std::move(message), offset};
}

// Walks the text for the parser and records how far it got, so errors that
// our handler raises (duplicates, depth) carry an offset too.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Both pointers are null here, so an iterator made this way may be compared but not read or
    // advanced.
    CountingIterator() = default;
    // The counter belongs to the caller and is shared by every copy of the iterator, so the count
    // goes on whichever copy the parser advances.
    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        // Goes through the prefix form so that the step is counted exactly once.
        ++*this;
        return old;
    }
    // Leaves the counters out: the begin and end iterators carry different ones and must still
    // compare equal at the end of the text.
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Parser messages name lines and columns and may quote raw bytes; keep the
// description and make every byte printable ASCII.
std::string clean_parser_message(std::string_view what) {
    if (what.starts_with('[')) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (what.starts_with("parse error")) {
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    std::string out;
    out.reserve(what.size());
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : what) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would spoil
        // both the range test and the hex index.
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            // High nibble first: byte 0xff is written as \xff and a newline as \x0a.
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

// Receives the parser's events and builds the tree without temporary subtrees. stack_ holds the
// containers still open, innermost last, and slot_ the place for the value of the latest key. A
// callback that returns false ends the parse, and the reason is then in error_.
class StrictHandler {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Keeps references to both arguments, so the limits and the counter must live as long as the
    // handler.
    StrictHandler(const JsonLimits& limits, const std::size_t& consumed) : limits_(limits), consumed_(consumed) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t& /*text*/) {
        // The parser already refuses overflow; keep the guard local.
        if (!std::isfinite(v)) return fail(JsonErrorKind::NumberOutOfRange, "number out of range");
        return put(v) != nullptr;
    }
    // The length is tested before the move, while the string still has its content.
    bool string(string_t& v) { return check_length(v) && put(std::move(v)) != nullptr; }
    bool binary(binary_t& /*v*/) { return fail(JsonErrorKind::Syntax, "binary values are not JSON"); }

    // The element count is ignored, since JSON text does not announce how many members a container
    // has.
    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (!check_length(k)) return false;
        // The parser reports a key only inside an open object, so the stack is not empty and its
        // top is an object.
        Frame& frame = stack_.back();
        // Reaches the vector beneath the object type. Appending there skips the map's own
        // uniqueness check, so is_duplicate is the only thing that keeps keys unique.
        auto& members = static_cast<Json::object_t::Container&>(frame.node->get_ref<Json::object_t&>());
        if (is_duplicate(frame, members, k)) {
            return fail(JsonErrorKind::DuplicateField, "duplicate field `" + k + "`");
        }
        // Straight onto the vector: the map's own insert searches linearly,
        // which would make large objects quadratic.
        members.emplace_back(std::move(k), nullptr);
        // The null just appended is a placeholder that put overwrites. The pointer holds until the
        // next append to this vector, and the key's value arrives before that. A nested object may
        // redirect slot_, but after it closes the parent sets it again with its next key.
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Json::exception& ex) {
        // The first error wins, so a reason already recorded by the handler is not replaced by a
        // later parser message.
        if (!error_) {
            // 406: a number too large for a double.
            if (ex.id == 406) {
                error_ = make_error(JsonErrorKind::NumberOutOfRange, "number out of range", position);
            } else {
                error_ = make_error(JsonErrorKind::Syntax, clean_parser_message(ex.what()), position);
            }
        }
        return false;
    }

    std::optional<JsonError>& error() { return error_; }
    Json& root() { return root_; }

private:
    // Beyond this many members a hash set of keys replaces the linear scan.
    static constexpr std::size_t kLinearKeyScan = 16;

    // One open container. The node points into the tree, which owns it; keys stays null for arrays
    // and for objects small enough to scan.
    struct Frame {
        Json* node;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    bool fail(JsonErrorKind kind, std::string message) {
        // The offset is the number of bytes the parser has taken so far, so it points just after
        // the offending token or a little beyond, not at its start.
        error_ = make_error(kind, std::move(message), consumed_);
        return false;
    }

    bool check_length(const string_t& s) {
        // Measures the decoded string in bytes, not characters, and the limit itself is allowed:
        // with a limit of 4, four bytes pass and five fail. Keys and string values share this
        // limit.
        if (s.size() <= limits_.max_string_bytes) return true;
        return fail(JsonErrorKind::StringTooLong,
                    "string longer than " + std::to_string(limits_.max_string_bytes) + " bytes");
    }

    static bool is_duplicate(Frame& frame, const Json::object_t::Container& members, const std::string& k) {
        // With up to 15 members stored the new key is compared with each. When the 17th key
        // arrives, 16 are stored and the set is built, so the 16th is still scanned.
        if (!frame.keys && members.size() < kLinearKeyScan) {
            for (const auto& m : members) {
                if (m.first == k) return true;
            }
            return false;
        }
        // Runs once per object and takes in the members stored so far. From then on each new key
        // enters the set through the insert below, which keeps set and vector in step.
        if (!frame.keys) {
            frame.keys = std::make_unique<std::unordered_set<std::string>>();
            frame.keys->reserve(members.size() * 2);
            for (const auto& m : members) frame.keys->insert(m.first);
        }
        // The insert copies k, because key still needs it for the error message or to move it into
        // the tree. A refused insert means the key was there already.
        return !frame.keys->insert(k).second;
    }

    // Places a value where the reader stands: the root, the next array
    // element, or the value of the key just read.
    template <class V>
    Json* put(V&& v) {
        // No open container means this is the top-level value, be it a scalar or the outermost
        // container.
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back().node;
        if (top.is_array()) {
            auto& arr = top.get_ref<Json::array_t&>();
            arr.emplace_back(std::forward<V>(v));
            // Returns the element in its final place, so open can keep filling the container
            // there.
            return &arr.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json container) {
        // Tested before the container is placed. With max_depth 2, "[[1]]" passes and "[[[1]]]"
        // fails at the third bracket; with 0 only scalars are read.
        if (stack_.size() >= limits_.max_depth) {
            return fail(JsonErrorKind::TooDeep, "nesting deeper than " + std::to_string(limits_.max_depth));
        }
        // Parents gain no element while a child is open, so this pointer stays valid.
        Json* node = put(std::move(container));
        stack_.push_back(Frame{node, nullptr});
        return true;
    }

    bool close() {
        // The finished container already sits in its parent, so dropping the frame, and its key
        // set with it, is all that is left to do.
        stack_.pop_back();
        return true;
    }

    const JsonLimits& limits_;
    const std::size_t& consumed_;
    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
    std::optional<JsonError> error_;
};

std::string quoted_name(std::string_view name) {
    std::string s;
    s.reserve(name.size() + 2);
    s += '`';
    s += name;
    s += '`';
    return s;
}

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text, const JsonLimits& limits) {
    // Comes before any parsing, so an oversized input costs no more than this comparison. A length
    // equal to the limit is accepted.
    if (text.size() > limits.max_bytes) {
        return std::unexpected(make_error(JsonErrorKind::TooLarge,
                                          "input longer than " + std::to_string(limits.max_bytes) + " bytes"));
    }
    // The underlying parser would skip a byte order mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(make_error(JsonErrorKind::Syntax, "byte order mark before the value"));
    }
    std::size_t consumed = 0;
    StrictHandler handler(limits, consumed);
    try {
        const char* begin = text.data();
        const char* end = begin + text.size();
        // The end iterator needs a counter of its own, so that any step on it could not disturb
        // the offset used in errors.
        std::size_t unused = 0;
        const bool ok = Json::sax_parse(CountingIterator(begin, &consumed), CountingIterator(end, &unused), &handler,
                                        Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
        // On any failure the partly built root is dropped with the handler; callers get a whole
        // tree or an error.
        if (!ok || handler.error()) {
            if (!handler.error()) return std::unexpected(make_error(JsonErrorKind::Syntax, "invalid JSON", consumed));
            // The parser counts the end of the text as a character read, so an
            // error there would point one past the text.
            JsonError error = std::move(*handler.error());
            error.offset = std::min(error.offset, text.size());
            return std::unexpected(std::move(error));
        }
    } catch (const std::exception& e) {
        // Allocation failure or a parser fault: still a value, never a throw.
        return std::unexpected(make_error(JsonErrorKind::Syntax, e.what(), consumed));
    }
    // Moves the tree out of the local handler rather than copying it.
    return std::move(handler.root());
}

// ---- decoding ---------------------------------------------------------------

bool same_json_value(const Json& a, const Json& b) {
    // The library keeps signed and unsigned integers as separate types, so a 1 built as signed and
    // a 1 read as unsigned must be compared before the type test below would part them. An integer
    // never equals a float here: 1 and 1.0 differ.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // Keys are unique, so equal sizes plus finding each key of a in b is enough. Member order
        // does not count.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_json_value(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        // Element order counts in arrays, and arrays of different length are unequal. The
        // recursion applies the integer rule at each level.
        return std::ranges::equal(a, b, [](const Json& x, const Json& y) { return same_json_value(x, y); });
    }
    return a == b;
}

// Renders the found value for error messages. Scalars show their content, while containers are
// only named, which keeps messages short for large trees.
std::string describe_json(const Json& value) {
    std::string s;
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            s = "floating point `";
            // Whole floats keep their ".0", so a message tells floating point `1.0` from integer
            // `1`.
            append_f64(s, value.get<double>());
            s += '`';
            return s;
        case Json::value_t::string:
            s = "string ";
            // Quotes and escapes the text, so control characters in the input do not reach the
            // message raw.
            append_json_string(s, value.get_ref<const std::string&>());
            return s;
        case Json::value_t::array:
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
    }
    return "null";
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. No names give an empty
// string, which unknown_field and unknown_variant avoid by choosing other wording.
std::string expected_names(std::span<const std::string_view> names) {
    std::string s;
    if (names.size() == 2) return quoted_name(names[0]) + " or " + quoted_name(names[1]);
    if (names.size() > 2) s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ", ";
        s += quoted_name(names[i]);
    }
    return s;
}

// For a value of the wrong JSON type; invalid_value is for one of the right type whose content is
// not accepted.
JsonError invalid_type(const Json& found, std::string_view expected) {
    return make_error(JsonErrorKind::InvalidType,
                      "invalid type: " + describe_json(found) + ", expected " + std::string(expected));
}

JsonError invalid_value(const Json& found, std::string_view expected) {
    return make_error(JsonErrorKind::InvalidValue,
                      "invalid value: " + describe_json(found) + ", expected " + std::string(expected));
}

JsonError invalid_length(std::size_t given, std::string_view expected) {
    return make_error(JsonErrorKind::InvalidLength,
                      "invalid length " + std::to_string(given) + ", expected " + std::string(expected));
}

JsonError missing_field(std::string_view name) {
    return make_error(JsonErrorKind::MissingField, "missing field " + quoted_name(name));
}

JsonError duplicate_field(std::string_view name) {
    return make_error(JsonErrorKind::DuplicateField, "duplicate field " + quoted_name(name));
}

JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string m = "unknown field " + quoted_name(name);
    m += expected.empty() ? ", there are no fields" : ", expected " + expected_names(expected);
    return make_error(JsonErrorKind::UnknownField, std::move(m));
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string m = "unknown variant " + quoted_name(name);
    m += expected.empty() ? ", there are no variants" : ", expected " + expected_names(expected);
    return make_error(JsonErrorKind::UnknownVariant, std::move(m));
}

namespace json_detail {

// Narrows with round-to-nearest spelled out at the edges, because casting a finite double beyond
// the float range is undefined in C++.
float to_f32(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on rounding gives infinity.
    constexpr double overflow = max + 0x1p103;
    const double a = std::fabs(d);
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // The halfway point itself goes to infinity, as ties round to even, hence >= and not >.
    if (a >= overflow) return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                                              : std::numeric_limits<float>::infinity();
    // Between the largest float and the halfway point the nearest float is the largest one, so the
    // value is clamped before the cast.
    if (a > max) return static_cast<float>(std::copysign(max, d));
    return static_cast<float>(d);
}

std::expected<std::int64_t, JsonError> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                                   std::string_view name) {
    // Dispatch on type(): the library reports unsigned values as "integer" too.
    if (v.type() == Json::value_t::number_integer) {
        const auto i = v.get<std::int64_t>();
        if (i < min || i > max) return std::unexpected(invalid_value(v, name));
        return i;
    }
    if (v.type() == Json::value_t::number_unsigned) {
        const auto u = v.get<std::uint64_t>();
        // Only the upper bound matters for an unsigned value, which relies on min being at most
        // zero and max not negative. With max 127, a stored 200 is an invalid value, not an
        // invalid type.
        if (u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(invalid_type(v, name));
}

std::expected<std::uint64_t, JsonError> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    if (v.type() == Json::value_t::number_unsigned) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) return std::unexpected(invalid_value(v, name));
        return u;
    }
    if (v.type() == Json::value_t::number_integer) {
        // Code may build a non-negative value as signed; the wire never does.
        const auto i = v.get<std::int64_t>();
        // The sign is tested first, since -1 cast to unsigned would become 18446744073709551615.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::unexpected(invalid_value(v, name));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(invalid_type(v, name));
}

}  // namespace json_detail

// Accepts "a" or {"a":null} and returns the name as a view into v. The name is not checked against
// any list; expected serves only the error text.
std::expected<std::string_view, JsonError> read_unit_variant(const Json& v, std::string_view expected) {
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return std::string_view(v.begin().key());
    return std::unexpected(invalid_type(v, expected));
}

// The library returns a null pointer unless the stored type matches, so 0, 1 and "true" are
// refused rather than converted.
std::expected<bool, JsonError> read_bool(const Json& v) {
    if (const auto* b = v.get_ptr<const Json::boolean_t*>()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string_view, JsonError> read_string(const Json& v) {
    if (const auto* s = v.get_ptr<const Json::string_t*>()) return std::string_view(*s);
    return std::unexpected(invalid_type(v, "a string"));
}

std::expected<double, JsonError> read_f64(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float: return v.get<double>();
        // Integers beyond 2^53 round to the nearest double: 9007199254740993 reads as
        // 9007199254740992.
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        default: return std::unexpected(invalid_type(v, "f64"));
    }
}

std::expected<float, JsonError> read_f32(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    // The dereference cannot fail, because is_number admits exactly the three types that read_f64
    // handles.
    const float f = json_detail::to_f32(*read_f64(v));
    // A finite double such as 1e39 becomes infinite as a float and is refused as out of range.
    if (std::isinf(f)) return std::unexpected(invalid_value(v, "f32"));
    return f;
}

std::expected<std::span<const Json>, JsonError> read_array(const Json& v) {
    if (const auto* a = v.get_ptr<const Json::array_t*>()) return std::span<const Json>(*a);
    return std::unexpected(invalid_type(v, "a sequence"));
}

std::expected<std::vector<std::string>, JsonError> read_text_list(const Json& v) {
    auto items = ZV_TRY(read_array(v));
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& item : items) {
        auto text = ZV_TRY(read_string(item));
        // Copies the text, so the list does not depend on v afterwards.
        texts.emplace_back(text);
    }
    return texts;
}

std::expected<Record, JsonError> Record::read(const Json& value, const RecordShape& shape) {
    const std::size_t n = shape.fields.size();
    // Slot i belongs to shape.fields[i], and null marks a field that was not given. The pointers
    // lead into value, so it must outlive the Record.
    std::vector<const Json*> slots(n, nullptr);

    if (const auto* obj = value.get_ptr<const Json::object_t*>()) {
        for (const auto& [key, member] : *obj) {
            std::size_t i = 0;
            while (i < n && shape.fields[i] != key) ++i;
            if (i == n) {
                // Skipped members leave no trace, so an ignored name may even occur twice.
                if (shape.ignore_unknown) continue;
                return std::unexpected(unknown_field(key, shape.fields));
            }
            // parse_strict refuses repeated keys already; this covers trees that were built some
            // other way.
            if (slots[i] != nullptr) return std::unexpected(duplicate_field(key));
            slots[i] = &member;
        }
        return Record(shape.fields, std::move(slots));
    }

    // An array where the shape forbids one ends as the same type error as a scalar.
    const auto* arr = shape.allow_array ? value.get_ptr<const Json::array_t*>() : nullptr;
    if (arr == nullptr) return std::unexpected(invalid_type(value, "struct " + std::string(shape.name)));

    // Capped at the field count, so a larger minimum means that all fields are needed:
    // min_elements 5 with 3 fields asks for 3.
    const std::size_t min = std::min(shape.min_elements, n);
    if (arr->size() < min) {
        // The message gives the full field count even when fewer would do: with 3 fields and a
        // minimum of 2, one element reports 3 expected.
        return std::unexpected(invalid_length(
            arr->size(), "struct " + std::string(shape.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    if (arr->size() > n) {
        return std::unexpected(
            invalid_length(arr->size(), std::to_string(n) + (n == 1 ? " element" : " elements") + " in sequence"));
    }
    // Elements match fields by position. Slots past the end of a shorter array stay null, so those
    // fields count as absent.
    for (std::size_t i = 0; i < arr->size(); ++i) slots[i] = &(*arr)[i];
    return Record(shape.fields, std::move(slots));
}

// Null means that the field was absent or is not in the shape. A field given as JSON null yields a
// valid pointer to a null value, so callers can tell the two apart.
const Json* Record::find(std::string_view field) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == field) return slots_[i];
    }
    return nullptr;
}

// Asks only for presence: an explicit null passes and is left to the reader of the value.
std::expected<const Json*, JsonError> Record::require(std::string_view field) const {
    if (const Json* v = find(field)) return v;
    return std::unexpected(missing_field(field));
}

}  // namespace zv::core
