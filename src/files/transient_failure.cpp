#include "files/transient_failure.hpp"

#include <array>
#include <cerrno>
#include <string>

#include "telemetry/chronology.hpp"

namespace zv::files {

namespace {

// The numbered Windows markers ("os error 32" and the like) are left out:
// here the number in such a text is an errno, and 32, 33 and 112 name other
// failures (a broken pipe, a domain error, a host that is down).
constexpr std::array<std::string_view, 8> kMarkers = {
    "being used by another process",
    "sharing violation",
    "database is locked",
    "database is busy",
    "could not set lock",
    "no space left",
    "disk is full",
    "not enough space",
};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_transient_errno(int code) {
    switch (code) {
        case EBUSY:    // held for writing by another process
        case ETXTBSY:  // the same, for a file being executed
        case EAGAIN:   // would block (EWOULDBLOCK is the same value here)
        case ENOSPC:
        case ETIMEDOUT:
        case EINTR:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool has_transient_marker(std::string_view text) {
    const std::string lower = lower_ascii(text);
    for (std::string_view marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

bool is_transient_io_error(const telemetry::IoError& error) {
    const auto& category = error.code.category();
    const bool errno_code =
        error.code && (category == std::generic_category() || category == std::system_category());
    if (errno_code && is_transient_errno(error.code.value())) return true;
    return has_transient_marker(error.message) || error.message.find(telemetry::kSourceChanged) != std::string::npos;
}

bool is_transient_failure(const ProcessingError& error) {
    if (const auto* open = std::get_if<OpenFailed>(&error)) return is_transient_io_error(open->error);
    if (const auto* database = std::get_if<DatabaseFailed>(&error)) return has_transient_marker(database->message);
    return false;
}

}  // namespace zv::files
