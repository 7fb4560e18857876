#pragma once

// The URL-safe base64 alphabet (A-Z a-z 0-9 "-" "_") without padding, read
// strictly: tokens and header values in this form have one spelling only, so
// padding, other bytes and non-zero bits after the last whole byte are refused.

#include <expected>
#include <string>
#include <string_view>

namespace zv::core {

// The decoded bytes, or why the text is not canonical unpadded base64url
// ("invalid byte 0x3D at offset 12", "invalid length 5", ...).
std::expected<std::string, std::string> decode_base64url(std::string_view text);

// The unpadded URL-safe text of `bytes`, the one spelling decode_base64url
// reads back.
std::string encode_base64url(std::string_view bytes);

// The standard alphabet (A-Z a-z 0-9 "+" "/") with its "=" padding, read as
// strictly: the length a multiple of four, no byte outside the alphabet.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace zv::core
