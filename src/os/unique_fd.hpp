#pragma once

// The one owner of an operating-system file descriptor: closed when the owner
// goes, moved but never copied.

#include <expected>
#include <system_error>
#include <utility>

namespace zv::os {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (a failure is ignored) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports a failed close, which can mean a lost delayed
    // write; the owner is empty afterwards either way.
    std::expected<void, std::error_code> close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace zv::os
