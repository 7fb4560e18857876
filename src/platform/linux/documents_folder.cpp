#include "platform/documents_folder.hpp"

#include <cstdlib>

namespace zv::platform {

std::optional<std::filesystem::path> user_documents_dir() {
    // XDG variables holding a relative path are to be ignored.
    if (const char* documents = std::getenv("XDG_DOCUMENTS_DIR"); documents != nullptr && *documents == '/') {
        return std::filesystem::path(documents);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::filesystem::path(home) / "Documents";
    }
    return std::nullopt;
}

}  // namespace zv::platform
