#include "platform/file_probe.hpp"

#include "platform/linux/file_holders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zv::platform {

std::expected<void, int> probe_file_readable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    ::close(fd);
    // A writer does not stop us from opening the file, but what we would
    // read may be half written.
    if (linux_impl::written_by_other_process(path)) return std::unexpected(EBUSY);
    return {};
}

}  // namespace zv::platform
