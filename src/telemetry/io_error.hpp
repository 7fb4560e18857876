#pragma once

// An input/output failure as the file readers report it: the operating
// system's error code when there is one, and the text shown to the user and
// matched by the retry rules ("... (os error 11)").

#include <string>
#include <system_error>

namespace zv::telemetry {

struct IoError {
    std::error_code code;  // empty when the failure has no system error behind it
    std::string message;

    bool operator==(const IoError&) const = default;
};

// From an errno value: the system's description followed by " (os error N)".
IoError io_error_from_errno(int error);
// The same from an error code of the os layer.
IoError io_error_from(std::error_code code);
// A failure of our own making (a short file, a changed source), no system code.
IoError io_error(std::string message);

}  // namespace zv::telemetry
