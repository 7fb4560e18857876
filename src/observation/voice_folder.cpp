#include "observation/voice_folder.hpp"

#include <chrono>
#include <string_view>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"

namespace zv::observation {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::hours kStaleTemporary{1};

// Every folder from `folder` up to the root must be a directory and no link.
std::expected<void, VoiceFolderRefusal> check_real_directories(const fs::path& folder) {
    for (fs::path at = folder;; at = at.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec) return std::unexpected(VoiceFolderRefusal::not_prepared);
        if (fs::is_symlink(status)) return std::unexpected(VoiceFolderRefusal::link);
        if (!fs::is_directory(status)) return std::unexpected(VoiceFolderRefusal::not_prepared);
        if (at == at.root_path() || !at.has_parent_path() || at.parent_path() == at) return {};
    }
}

// A temporary of a write into the folder: "<name>.tmp" of a plain atomic
// write, or ".tmp" and six random characters of a replacing one (the voice's
// preference files and the speech model download).
bool is_temporary_name(std::string_view name) { return name.ends_with(".tmp") || name.starts_with(".tmp"); }

// Failures to list or remove are left alone: the next start tries again.
void remove_stale_temporaries(const fs::path& folder, core::WallTime now) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !is_temporary_name(name)) continue;
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
        const auto written = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec) continue;
        const auto written_at = std::chrono::file_clock::to_sys(written);
        if (written_at <= now && now - written_at >= kStaleTemporary) fs::remove(it->path(), entry_ec);
    }
}

}  // namespace

std::expected<fs::path, VoiceFolderRefusal> prepare_voice_folder(const fs::path& data_folder, core::WallTime now) {
    const fs::path folder = data_folder / kVoiceFolderName;
    if (!folder.is_absolute()) return std::unexpected(VoiceFolderRefusal::not_prepared);
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec || !os::create_folder(folder, core::kPrivateFolderMode)) return std::unexpected(VoiceFolderRefusal::not_prepared);
    const fs::path parent = fs::canonical(folder.parent_path(), ec);
    if (ec) return std::unexpected(VoiceFolderRefusal::not_prepared);
    const fs::path resolved = parent / kVoiceFolderName;
    ZV_TRY(check_real_directories(resolved));
    remove_stale_temporaries(resolved, now);
    return resolved;
}

}  // namespace zv::observation
