#pragma once

// Whether a failed processing attempt is worth repeating later by itself: the
// file was held by another process, the disk was full, the database was busy,
// an operation timed out or was interrupted, or the file changed while it was
// read. A parse error never is.

#include <string_view>

#include "files/processing_error.hpp"
#include "telemetry/io_error.hpp"

namespace zv::files {

// The texts that mark a busy database, a held file or a full disk, matched
// in a lower-cased error text.
bool has_transient_marker(std::string_view text);

// An open or read failure that may clear by itself.
bool is_transient_io_error(const telemetry::IoError& error);

bool is_transient_failure(const ProcessingError& error);

}  // namespace zv::files
