/*
 * Writes JSON tokens in document order into the capped frame buffer, all through piece, which
 * stops at the first refused write. Commas follow from depth_, one has_member_ bit per open level,
 * and after_key_. Value writers call separate first; key writes its own comma and sets after_key_
 * so that its value adds none. Begin and end calls must match, because depth_ selects the bit.
 */
#include "overlays/frame_json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/json.hpp"

namespace zv::overlays {

void FrameJson::piece(std::string_view text) {
    // After a refusal callers still update the depth and comma bits; only the writing stops.
    if (!status_) return;
    status_ = frame_capped_write(frame_, text);
}

void FrameJson::pieces(std::string_view a, std::string_view b, std::string_view c) {
    // One piece counts the same bytes as three and costs one call; keys and
    // short texts fit.
    char joined[128];
    // Exactly 128 bytes still fit, such as a key of 124 with its comma, quotation marks and colon.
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

void FrameJson::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no level bit, and the shift below would be by -1.
    if (depth_ == 0) return;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    if ((has_member_ & bit) != 0) piece(",");
    has_member_ |= bit;
}

void FrameJson::open(char bracket) {
    // Runs before depth_ grows, so the comma and the bit belong to the enclosing level.
    separate();
    piece(std::string_view(&bracket, 1));
    // Overlay documents nest a dozen levels at most.
    const std::uint64_t bit = std::uint64_t{1} << depth_;
    // An earlier sibling may have left this bit set; without clearing it, the second inner array
    // of [[1],[2]] would start with a comma.
    has_member_ &= ~bit;
    ++depth_;
}

void FrameJson::close(char bracket) {
    piece(std::string_view(&bracket, 1));
    --depth_;
}

void FrameJson::begin_object() { open('{'); }
void FrameJson::end_object() { close('}'); }
void FrameJson::begin_array() { open('['); }
void FrameJson::end_array() { close(']'); }

void FrameJson::key(std::string_view key) {
    // Needs an open object, since depth_ must be at least 1 here.
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    constexpr std::string_view first = "\"";
    constexpr std::string_view next = ",\"";
    pieces((has_member_ & bit) != 0 ? next : first, key, "\":");
    has_member_ |= bit;
    after_key_ = true;
}

void FrameJson::null() {
    separate();
    piece("null");
}

void FrameJson::boolean(bool v) {
    separate();
    constexpr std::string_view yes = "true";
    constexpr std::string_view no = "false";
    piece(v ? yes : no);
}

void FrameJson::number(double v) {
    separate();
    scratch_.clear();
    core::append_f64(scratch_, v);
    piece(scratch_);
}

void FrameJson::number(float v) {
    separate();
    scratch_.clear();
    core::append_f32(scratch_, v);
    piece(scratch_);
}

void FrameJson::integer(std::uint64_t v) {
    separate();
    // The longest 64-bit values take 20 characters, sign included, so to_chars has enough room.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    piece(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void FrameJson::integer(std::int64_t v) {
    separate();
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    piece(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void FrameJson::string(std::string_view text) {
    separate();
    static constexpr char hex[] = "0123456789abcdef";
    constexpr std::string_view quote = "\"";
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != '"' && text[i] != '\\') ++i;
    if (i == text.size()) {
        pieces(quote, text, quote);
        return;
    }
    piece(quote);
    // i already stands at the first character to escape, so the first flush copies everything
    // before it.
    std::size_t run = 0;
    for (; i < text.size(); ++i) {
        // As unsigned, bytes from 0x80 up are copied unchanged instead of counting as control
        // characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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
    piece(quote);
}

}  // namespace zv::overlays
