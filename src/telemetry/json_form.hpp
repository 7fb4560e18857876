#pragma once

// The two JSON forms that every analysis record has, written from one field
// list per record so that the forms cannot drift apart:
//  - the stored text: compact, keys in record order, 32-bit floats in their
//    shortest text, absent optional fields left out;
//  - the upload value: the same keys and presence, floats widened to 64 bits,
//    object keys in ascending byte order.
// A record writer is a template over the sink, called with a TextObject or a
// ValueObject. NaN and infinity come out as null in both.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zv::telemetry {

// The float text of the stored forms: the shortest decimal that reads back to
// the same 32-bit value; fixed notation while the leading digit's power of ten
// is from -6 to 12 (0.0, 12.0, 0.5), otherwise d[.ddd]e+x / d[.ddd]e-x; null
// when not finite.
void append_f32_text(std::string& out, float v);

template <class T>
concept RecordInteger = std::integral<T> && !std::same_as<T, bool>;

class TextObject {
public:
    explicit TextObject(std::string& out) : out_(out) { out_.push_back('{'); }
    void finish() { out_.push_back('}'); }

    void f32(std::string_view key, float v) {
        key_(key);
        append_f32_text(out_, v);
    }
    template <RecordInteger T>
    void integer(std::string_view key, T v) {
        key_(key);
        append_integer(out_, v);
    }
    void boolean(std::string_view key, bool v) {
        key_(key);
        out_ += v ? "true" : "false";
    }
    void text(std::string_view key, std::string_view v) {
        key_(key);
        core::append_json_string(out_, v);
    }
    void null(std::string_view key) {
        key_(key);
        out_ += "null";
    }
    // A value already written as JSON text by its own writer.
    void raw(std::string_view key, std::string_view json) {
        key_(key);
        out_ += json;
    }
    template <class F>
    void object(std::string_view key, F&& fill) {
        key_(key);
        TextObject inner(out_);
        fill(inner);
        inner.finish();
    }
    template <RecordInteger T>
    void integer_array(std::string_view key, const std::vector<T>& values) {
        key_(key);
        out_.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_.push_back(',');
            append_integer(out_, values[i]);
        }
        out_.push_back(']');
    }
    template <class T, class F>
    void object_array(std::string_view key, const std::vector<T>& items, F&& fill) {
        key_(key);
        append_object_array(out_, items, fill);
    }

    template <RecordInteger T>
    static void append_integer(std::string& out, T v) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
    }

    // "[{...},{...}]" with each element written by fill(TextObject&, item).
    template <class T, class F>
    static void append_object_array(std::string& out, const std::vector<T>& items, F&& fill) {
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            TextObject inner(out);
            fill(inner, items[i]);
            inner.finish();
        }
        out.push_back(']');
    }

private:
    void key_(std::string_view key) { core::append_json_key(out_, first_, key); }

    std::string& out_;
    bool first_ = true;
};

class ValueObject {
public:
    // The finished object with its keys in ascending byte order.
    core::Json finish() {
        std::sort(entries_.begin(), entries_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        core::Json object = core::Json::object();
        for (auto& [key, value] : entries_) object[std::string(key)] = std::move(value);
        return object;
    }

    void f32(std::string_view key, float v) { add(key, widened(v)); }
    template <RecordInteger T>
    void integer(std::string_view key, T v) {
        add(key, core::Json(v));
    }
    void boolean(std::string_view key, bool v) { add(key, core::Json(v)); }
    void text(std::string_view key, std::string_view v) { add(key, core::Json(std::string(v))); }
    void null(std::string_view key) { add(key, core::Json(nullptr)); }
    template <class F>
    void object(std::string_view key, F&& fill) {
        ValueObject inner;
        fill(inner);
        add(key, inner.finish());
    }
    template <RecordInteger T>
    void integer_array(std::string_view key, const std::vector<T>& values) {
        core::Json array = core::Json::array();
        for (T v : values) array.push_back(v);
        add(key, std::move(array));
    }
    template <class T, class F>
    void object_array(std::string_view key, const std::vector<T>& items, F&& fill) {
        add(key, make_object_array(items, fill));
    }

    template <class T, class F>
    static core::Json make_object_array(const std::vector<T>& items, F&& fill) {
        core::Json array = core::Json::array();
        for (const T& item : items) {
            ValueObject inner;
            fill(inner, item);
            array.push_back(inner.finish());
        }
        return array;
    }

private:
    static core::Json widened(float v) {
        if (!std::isfinite(v)) return core::Json(nullptr);
        return core::Json(static_cast<double>(v));
    }
    void add(std::string_view key, core::Json value) { entries_.emplace_back(key, std::move(value)); }

    std::vector<std::pair<std::string_view, core::Json>> entries_;
};

// Optional fields: left out when absent, or written as null when absent.
template <class Sink>
void optional_f32(Sink& s, std::string_view key, const std::optional<float>& v) {
    if (v) s.f32(key, *v);
}
template <class Sink>
void nullable_f32(Sink& s, std::string_view key, const std::optional<float>& v) {
    if (v) {
        s.f32(key, *v);
    } else {
        s.null(key);
    }
}
template <class Sink, RecordInteger T>
void optional_integer(Sink& s, std::string_view key, const std::optional<T>& v) {
    if (v) s.integer(key, *v);
}
template <class Sink, RecordInteger T>
void nullable_integer(Sink& s, std::string_view key, const std::optional<T>& v) {
    if (v) {
        s.integer(key, *v);
    } else {
        s.null(key);
    }
}

// ---- reading ------------------------------------------------------------------

// Reads the fields of one record whose key set has been checked, keeping the
// first failure; once one field failed the later calls do nothing.
//  - required: present and a number (or text) of the field's width;
//  - defaulted: 0 when the key is missing, but null or a wrong type fails;
//  - optional: absent when the key is missing or null;
//  - nullable: present, none when null.
class FieldReader {
public:
    explicit FieldReader(const core::Record& record) : record_(record) {}

    template <class T>
    void required(std::string_view key, T& out) {
        if (error_) return;
        const core::Json* v = record_.find(key);
        if (v == nullptr) {
            error_ = core::missing_field(key);
            return;
        }
        take(key, *v, out);
    }
    template <class T>
    void defaulted(std::string_view key, T& out) {
        if (error_) return;
        const core::Json* v = record_.find(key);
        if (v == nullptr) {
            out = T{};
            return;
        }
        take(key, *v, out);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (error_) return;
        const core::Json* v = record_.find(key);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        T value{};
        take(key, *v, value);
        if (!error_) out = std::move(value);
    }
    // Present, may be null (then none).
    template <class T>
    void nullable(std::string_view key, std::optional<T>& out) {
        const core::Json* v = present(key);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        T value{};
        take(key, *v, value);
        if (!error_) out = std::move(value);
    }
    // The value of a key that must be present, or null (with the error
    // kept) when it is missing or an earlier field failed.
    const core::Json* present(std::string_view key) {
        if (error_) return nullptr;
        const core::Json* v = record_.find(key);
        if (v == nullptr) error_ = core::missing_field(key);
        return v;
    }
    // A sub-record of a key that must be present, read by `read`; its
    // failure is named by the key.
    template <class Reader, class T>
    void nested(std::string_view key, Reader read, T& out) {
        const core::Json* v = present(key);
        if (v == nullptr) return;
        auto value = read(*v);
        if (!value) {
            fail(key, std::move(value.error()));
            return;
        }
        out = std::move(*value);
    }
    // For sub-records: the raw value, or null when the key is missing.
    const core::Json* find(std::string_view key) const { return record_.find(key); }
    void fail(core::JsonError error) {
        if (!error_) error_ = std::move(error);
    }
    // A sub-record's failure, named by its key.
    void fail(std::string_view key, core::JsonError error) {
        if (!error_) error_ = named(std::move(error), key);
    }

    const std::optional<core::JsonError>& error() const { return error_; }

private:
    template <class T>
    void take(std::string_view key, const core::Json& v, T& out) {
        auto read = core::read<T>(v);
        if (read) {
            out = std::move(*read);
        } else {
            error_ = named(std::move(read.error()), key);
        }
    }
    static core::JsonError named(core::JsonError error, std::string_view key);

    const core::Record& record_;
    std::optional<core::JsonError> error_;
};

}  // namespace zv::telemetry
