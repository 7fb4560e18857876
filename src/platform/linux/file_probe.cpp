#include "platform/file_probe.hpp"

#include "os/held_files.hpp"
#include "os/unique_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zv::platform {

std::expected<void, int> probe_file_readable(const std::filesystem::path& path) {
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(errno);
    fd.reset();
    // A writer does not stop us from opening the file, but what we would
    // read may be half written.
    if (os::held_for_writing(path)) return std::unexpected(EBUSY);
    return {};
}

}  // namespace zv::platform
