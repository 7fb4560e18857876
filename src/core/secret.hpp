#pragma once

// Secrets (tokens, verifiers, keys) are overwritten before their memory goes
// back to the allocator, so that no later reader of that memory (or a crash
// dump) finds them. The writes go through volatile pointers: a compiler may
// not drop them as dead stores.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zv::core {

void wipe_secret(std::span<std::uint8_t> bytes);
void wipe_secret(std::string& text);

// A text that is wiped when it is dropped, replaced or moved from. Copies are
// explicit (`clone`), so that no copy is made and forgotten by accident.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { wipe_secret(text_); }

    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_secret(other.text_); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe_secret(text_);
            text_ = std::move(other.text_);
            wipe_secret(other.text_);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    SecretText clone() const { return SecretText(text_); }
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

}  // namespace zv::core
