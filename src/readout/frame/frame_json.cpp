/*
 * Turns keys and values into JSON tokens in the capped frame buffer, which hold their place inside
 * a script string. Text that needs no escape is laid out with its script escapes already in place
 * and counted by its JSON bytes; other text goes piece by piece through the buffer's capped write.
 * Both paths share the comma flag, which a value sets and a lone key clears, and the status, which
 * keeps the first refusal.
 */
#include "readout/frame/frame_json.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace zv::readout {

void FrameJson::piece(std::string_view text) {
    if (!status_) return;
    status_ = frame_capped_write(frame_, text);
}

void FrameJson::pieces(std::string_view a, std::string_view b, std::string_view c) {
    // One piece counts the same bytes as three and costs one call; keys and
    // short texts fit.
    char joined[128];
    // Exactly 128 bytes still fit the stack copy; longer text goes in as three writes, and after a
    // refused one the rest do nothing.
    if (a.size() + b.size() + c.size() > sizeof joined) {
        piece(a);
        piece(b);
        piece(c);
        return;
    }
    char* end = std::copy(a.begin(), a.end(), joined);
    end = std::copy(b.begin(), b.end(), end);
    end = std::copy(c.begin(), c.end(), end);
    piece(std::string_view(joined, static_cast<std::size_t>(end - joined)));
}

// Each token goes to the buffer in one append, its comma with it: the
// documents are made of thousands of short tokens.
void FrameJson::plain_after(std::string_view text) {
    const bool comma = comma_;
    comma_ = true;
    const std::size_t n = text.size() + (comma ? 1 : 0);
    const auto fill = [&](char* w) {
        *w = ',';
        // Without a comma the text lands on the byte just set to one, so the text must not be
        // empty.
        FrameBuffer::copy_short(text, w + (comma ? 1 : 0));
    };
    put(n, n, fill);
}

void FrameJson::keyed(std::string_view key, std::string_view value, bool quoted) {
    const bool later = comma_;
    comma_ = true;
    const std::size_t quotes = quoted ? 4 : 0;
    // After an earlier member, key lap with value 12 takes 3 + 2 + 6 = 11 bytes in the buffer but
    // counts 9 of JSON, since the backslashes before the key's two quotation marks are not JSON
    // bytes.
    const std::size_t n = key.size() + value.size() + (later ? 6 : 5) + quotes;
    const std::size_t json_bytes = key.size() + value.size() + (later ? 4 : 3) + quotes / 2;
    put(n, json_bytes, [&](char* w) {
        frame_json_detail::plain_value_text(frame_json_detail::plain_key_text(w, key, later), value, quoted);
    });
}

void FrameJson::refused(std::size_t json_bytes) {
    // A later refusal must neither add to the count nor replace the first error.
    if (!status_) return;
    frame_.count_past_cap(json_bytes);
    status_ = std::unexpected(frame_over_cap());
}

void FrameJson::tested_key(std::string_view key) {
    if (!frame_text_needs_escape(key)) {
        plain_key(key);
        return;
    }
    const bool later = comma_;
    // The value that follows belongs to this key, so it must not take a comma.
    comma_ = false;
    constexpr std::string_view first = "\"";
    constexpr std::string_view next = ",\"";
    pieces(later ? next : first, key, "\":");
}

void FrameJson::null() { plain_after("null"); }

void FrameJson::boolean(bool v) {
    constexpr std::string_view yes = "true";
    constexpr std::string_view no = "false";
    plain_after(v ? yes : no);
}

// Numbers are laid out after a comma's room on the stack and go in with one
// append: no text is built on the heap for them.
template <class T>
void FrameJson::number_token(T v) {
    const bool comma = comma_;
    comma_ = true;
    if (char* const start = frame_.bounded_room(1 + frame_json_detail::kNumberChars)) [[likely]] {
        *start = ',';
        char* const end = frame_json_detail::number_text(start + (comma ? 1 : 0), v);
        // A number has no escapes, so its bytes in the buffer equal its JSON bytes: 42 after a
        // comma commits 3 for both.
        frame_.commit(end, static_cast<std::size_t>(end - start));
        return;
    }
    char text[1 + frame_json_detail::kNumberChars];
    text[0] = ',';
    const char* const end = frame_json_detail::number_text(text + 1, v);
    // The number always starts at the second byte, so starting one byte earlier takes in the
    // comma.
    const char* const begin = comma ? text : text + 1;
    plain(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void FrameJson::number(double v) { number_token(v); }

void FrameJson::number(float v) { number_token(v); }

void FrameJson::integer(std::uint64_t v) { number_token(v); }

void FrameJson::integer(std::int64_t v) { number_token(v); }

void FrameJson::string(std::string_view text) {
    const bool comma = comma_;
    comma_ = true;
    static constexpr char hex[] = "0123456789abcdef";
    constexpr std::string_view quotation = "\"";
    // A short text without escapes, as most are: one append with its marks.
    if (!frame_text_needs_escape(text)) {
        const std::size_t marks = comma ? 5 : 4;  // ,\"  \"
        put(text.size() + marks, text.size() + (comma ? 3 : 2), [&](char* w) {
            if (comma) *w++ = ',';
            frame_json_detail::plain_value_text(w, text, true);
        });
        return;
    }
    if (comma) plain(",");
    // Text can reach here for a script escape alone; if this scan finds nothing JSON must escape,
    // it goes in whole.
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != '"' && text[i] != '\\') ++i;
    if (i == text.size()) {
        pieces(quotation, text, quotation);
        return;
    }
    piece(quotation);
    std::size_t run = 0;
    for (; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
        // control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Unescaped bytes are written in runs, and the first run also covers what the scan above
        // passed over.
        piece(text.substr(run, i - run));
        switch (c) {
            case '"': piece("\\\""); break;
            case '\\': piece("\\\\"); break;
            case '\b': piece("\\b"); break;
            case '\f': piece("\\f"); break;
            case '\n': piece("\\n"); break;
            case '\r': piece("\\r"); break;
            case '\t': piece("\\t"); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                piece(std::string_view(escape, 6));
            }
        }
        run = i + 1;
    }
    piece(text.substr(run));
    piece(quotation);
}

}  // namespace zv::readout
