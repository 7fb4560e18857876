#include "platform/local_drive.hpp"

#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <utility>

namespace zv::platform {

namespace {

// Magic numbers from linux/magic.h and the file systems' own sources; not all
// of them are in the installed headers.
constexpr std::array<std::int64_t, 15> kRemoteTypes = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFE534D42,  // SMB2
    0xFF534D42,  // CIFS
    0x73757245,  // Coda
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kernel)
    0x564C,      // NCP
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
    0x20030528,  // OrangeFS
    0x65735546,  // FUSE
    0x65735543,  // FUSE control
};

}  // namespace

bool is_remote_file_system_type(std::int64_t type) {
    for (const std::int64_t remote : kRemoteTypes) {
        if (type == remote) return true;
    }
    return false;
}

bool on_local_drive(const std::filesystem::path& path) {
    std::filesystem::path probe = path;
    for (;;) {
        struct statfs info {};
        if (::statfs(probe.c_str(), &info) == 0) {
            // f_type is signed on some architectures; compare the 32-bit magic.
            return !is_remote_file_system_type(static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type)));
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::filesystem::path parent = probe.parent_path();
        if (parent.empty() || parent == probe) return false;
        probe = std::move(parent);
    }
}

}  // namespace zv::platform
