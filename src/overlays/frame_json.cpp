#include "overlays/frame_json.hpp"

#include <charconv>
#include <utility>

#include "core/json.hpp"

namespace zv::overlays {

void FrameJson::piece(std::string_view text) {
    if (!status_) return;
    status_ = frame_capped_write(frame_, text);
}

void FrameJson::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    if ((has_member_ & bit) != 0) piece(",");
    has_member_ |= bit;
}

void FrameJson::open(char bracket) {
    separate();
    piece(std::string_view(&bracket, 1));
    // Overlay documents nest a dozen levels at most.
    const std::uint64_t bit = std::uint64_t{1} << depth_;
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
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    piece((has_member_ & bit) != 0 ? ",\"" : "\"");
    has_member_ |= bit;
    piece(key);
    piece("\":");
    after_key_ = true;
}

void FrameJson::null() {
    separate();
    piece("null");
}

void FrameJson::boolean(bool v) {
    separate();
    piece(v ? "true" : "false");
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
    piece("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    piece("\"");
}

}  // namespace zv::overlays
