/*
 * Opens a file by path and hands it out only after checks on the opened descriptor itself. The
 * open flags stop a final symbolic link and a wait on a FIFO; fstat then rejects what is not a
 * regular file of the effective user. Refusals are error codes of a category defined here, whose
 * messages name what was found.
 */
#include "os/private_file.hpp"

#include "os/linux/error.hpp"
#include "os/linux/open_without_waiting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zv::os {

namespace {

class PrivateFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "private file"; }
    std::string message(int value) const override {
        switch (static_cast<PrivateFileRefusal>(value)) {
            case PrivateFileRefusal::link: return "a symbolic link, not a file of ours";
            case PrivateFileRefusal::not_regular: return "not a regular file (a FIFO, a device, a socket or a folder)";
            case PrivateFileRefusal::not_ours: return "a file of another user";
        }
        return "refused";
    }
};

}  // namespace

const std::error_category& private_file_category() {
    // Error codes compare categories by address, so callers must all get this single instance.
    static const PrivateFileCategory category;
    return category;
}

std::expected<UniqueFd, std::error_code> open_private_file(const std::filesystem::path& path, PrivateOpen how) {
    int flags = O_NOFOLLOW | O_NOCTTY;
    switch (how) {
        case PrivateOpen::read: flags |= O_RDONLY; break;
        case PrivateOpen::append_create: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case PrivateOpen::read_write_create: flags |= O_RDWR | O_CREAT; break;
    }
    auto opened = linux_impl::open_without_waiting(AT_FDCWD, path.c_str(), flags, 0600);
    if (!opened) {
        // O_NOFOLLOW's answer to a link; ENXIO is a FIFO nobody reads, opened for writing.
        if (opened.error().value() == ELOOP) return std::unexpected(make_error_code(PrivateFileRefusal::link));
        // A folder opened for writing gives EISDIR; with `read` it opens, and the S_ISREG check
        // below refuses it.
        if (opened.error().value() == ENXIO || opened.error().value() == EISDIR) {
            return std::unexpected(make_error_code(PrivateFileRefusal::not_regular));
        }
        return std::unexpected(opened.error());
    }
    struct stat st {};
    // fstat looks at the open file, so swapping the name after the open changes nothing. A refusal
    // closes the descriptor along with `opened`.
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(PrivateFileRefusal::not_regular));
    if (st.st_uid != ::geteuid()) return std::unexpected(make_error_code(PrivateFileRefusal::not_ours));
    return opened;
}

}  // namespace zv::os
