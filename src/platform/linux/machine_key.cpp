#include "platform/machine_key.hpp"

#include "os/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zv::platform {

namespace {

// A machine id is 32 hex digits and a newline; a file far larger is not one,
// and is refused rather than pulled into memory whole.
constexpr std::size_t kMaxMachineIdBytes = 4096;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

std::filesystem::path machine_id_file() { return "/etc/machine-id"; }

std::expected<std::string, std::string> read_machine_id() { return read_machine_id(machine_id_file()); }

std::expected<std::string, std::string> read_machine_id(const std::filesystem::path& file) {
    const os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(system_text(errno));
    std::string text;
    char buffer[512];
    while (text.size() <= kMaxMachineIdBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > kMaxMachineIdBytes) {
        return std::unexpected("the file is larger than " + std::to_string(kMaxMachineIdBytes) + " bytes");
    }
    return text;
}

}  // namespace zv::platform
