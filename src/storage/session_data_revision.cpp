/*
 * Keeps the shared atomic counter in a function-local static, initialised on first use.
 */
#include "storage/session_data_revision.hpp"

namespace zv::storage {

std::atomic<std::uint64_t>& session_data_revision() {
    static std::atomic<std::uint64_t> revision{0};
    return revision;
}

}  // namespace zv::storage
