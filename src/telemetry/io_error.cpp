/*
 * Builds IoError values; both system paths meet in io_error_from_errno, so their messages share
 * the " (os error N)" ending.
 */
#include "telemetry/io_error.hpp"

#include <fmt/format.h>

namespace zv::telemetry {

IoError io_error_from_errno(int error) {
    const std::error_code code(error, std::generic_category());
    return IoError{code, fmt::format("{} (os error {})", code.message(), error)};
}

IoError io_error_from(std::error_code code) { return io_error_from_errno(code.value()); }

IoError io_error(std::string message) {
    return IoError{{}, std::move(message)};
}

}  // namespace zv::telemetry
