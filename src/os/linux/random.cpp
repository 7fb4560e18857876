/*
 * Fills a buffer from getrandom, looping until it is full.
 */
#include "os/random.hpp"

#include "os/linux/error.hpp"

#include <sys/random.h>

namespace zv::os {

std::expected<void, std::error_code> random_bytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A call may return fewer bytes than asked: with 256 of 600 filled, the next asks for 344
        // at offset 256.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return std::unexpected(linux_impl::last_error());
        }
    }
    return {};
}

}  // namespace zv::os
