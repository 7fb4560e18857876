#pragma once

// A process-wide counter of changes to the stored sessions that readers of
// session data (the overlay bridge among them) watch to notice new or newly
// owned sessions. It starts at 0; writers add one after their change committed.

#include <atomic>
#include <cstdint>

namespace zv::storage {

std::atomic<std::uint64_t>& session_data_revision();

}  // namespace zv::storage
