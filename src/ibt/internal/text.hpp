#pragma once

// Text fields of .ibt files (variable names, descriptions, units and the
// session-info block) as UTF-8.

#include <cstddef>
#include <span>
#include <string>

namespace zv::ibt {

// Cuts the bytes at the first zero byte, then decodes them by their byte-order
// mark: EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE (mark skipped), none
// windows-1252. Malformed sequences become U+FFFD; decoding never fails.
std::string decode_ibt_text(std::span<const std::byte> bytes);

}  // namespace zv::ibt
