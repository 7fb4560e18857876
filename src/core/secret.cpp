#include "core/secret.hpp"

namespace zv::core {

void wipe_secret(std::span<std::uint8_t> bytes) {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void wipe_secret(std::string& text) {
    // The whole buffer, not only the live characters: a shorter text may
    // have been written over a longer one.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
    text.clear();
}

}  // namespace zv::core
