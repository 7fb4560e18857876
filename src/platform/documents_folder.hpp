#pragma once

// The user's Documents folder, where simulators keep their own folders.

#include <filesystem>
#include <optional>

namespace zv::platform {

// $XDG_DOCUMENTS_DIR when it is an absolute path, else "Documents" in the
// home folder ($HOME); none when neither is set.
std::optional<std::filesystem::path> user_documents_dir();

}  // namespace zv::platform
