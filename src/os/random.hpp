#pragma once

// Random bytes from the operating system's cryptographic source.

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace zv::os {

// Fills `out` whole; waits for the source to be seeded at start-up.
std::expected<void, std::error_code> random_bytes(std::span<std::byte> out);

}  // namespace zv::os
