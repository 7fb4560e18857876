/*
 * Converts native paths lossily, so different paths may read alike.
 */
#include "files/paths.hpp"

#include "core/utf8.hpp"

namespace zv::files {

std::string path_text(const std::filesystem::path& path) { return core::to_utf8_lossy(path.native()); }

}  // namespace zv::files
