/*
 * Builds one JSON object by appending straight to a string, without an intermediate tree. Typed
 * calls add members and return the builder for chaining; each goes through one helper that writes
 * the comma, the escaped key and the colon. finish() closes the object and gives the text away, so
 * it must be the last call.
 */
#pragma once

// Small compact JSON objects that storage writes into text columns, members
// in the order the caller gives them. Floats are written as 64-bit values in
// their shortest text (a 32-bit measurement is widened first, so 0.1f reads
// 0.10000000149011612); a value that is not finite is written null.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::storage {

// Keys are not compared with earlier ones, so adding the same key twice writes it twice.
class JsonObjectText {
public:
    // The brace must be there first: member() takes a length of 1 to mean that no member has been
    // written.
    JsonObjectText() { out_.push_back('{'); }

    JsonObjectText& real(std::string_view key, double value) {
        member(key);
        core::append_f64(out_, value);
        return *this;
    }
    JsonObjectText& real(std::string_view key, float value) { return real(key, static_cast<double>(value)); }
    // An absent value keeps its key and is written as null, so the set of keys does not depend on
    // the data. The other optional overloads do the same.
    JsonObjectText& real(std::string_view key, const std::optional<float>& value) {
        if (!value) return null(key);
        return real(key, *value);
    }
    JsonObjectText& real(std::string_view key, const std::optional<double>& value) {
        if (!value) return null(key);
        return real(key, *value);
    }
    JsonObjectText& integer(std::string_view key, std::int64_t value) {
        member(key);
        out_ += std::to_string(value);
        return *this;
    }
    JsonObjectText& integer(std::string_view key, const std::optional<std::int64_t>& value) {
        if (!value) return null(key);
        return integer(key, *value);
    }
    JsonObjectText& text(std::string_view key, std::string_view value) {
        member(key);
        core::append_json_string(out_, value);
        return *this;
    }
    // Without this overload a string literal would convert equally well to several of the other
    // parameter types, and the call would be ambiguous.
    JsonObjectText& text(std::string_view key, const char* value) { return text(key, std::string_view(value)); }
    JsonObjectText& text(std::string_view key, const std::string& value) { return text(key, std::string_view(value)); }
    JsonObjectText& text(std::string_view key, const std::optional<std::string>& value) {
        if (!value) return null(key);
        return text(key, std::string_view(*value));
    }
    JsonObjectText& boolean(std::string_view key, bool value) {
        member(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    JsonObjectText& boolean(std::string_view key, const std::optional<bool>& value) {
        if (!value) return null(key);
        return boolean(key, *value);
    }
    JsonObjectText& null(std::string_view key) {
        member(key);
        out_ += "null";
        return *this;
    }
    // An empty span is written as [], not null.
    JsonObjectText& texts(std::string_view key, std::span<const std::string> values) {
        member(key);
        out_.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_.push_back(',');
            core::append_json_string(out_, values[i]);
        }
        out_.push_back(']');
        return *this;
    }
    // A member whose value the caller has already written as JSON text.
    JsonObjectText& raw(std::string_view key, std::string_view json) {
        // The text is appended unchecked and unescaped, so it must be exactly one complete JSON
        // value.
        member(key);
        out_ += json;
        return *this;
    }
    // Counts the opening brace but not the closing one: 1 for an empty object, and one less than
    // the length of the finished text.
    std::size_t size() const { return out_.size(); }
    std::string finish() {
        out_.push_back('}');
        // Moves the buffer out, leaving the builder without its opening brace.
        return std::move(out_);
    }

private:
    void member(std::string_view key) {
        // With "{" the length is 1 and no comma is written; after {"a":1 it is 6, so the next
        // member starts with one.
        if (out_.size() > 1) out_.push_back(',');
        core::append_json_string(out_, key);
        out_.push_back(':');
    }
    std::string out_;
};

}  // namespace zv::storage
