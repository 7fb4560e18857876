/*
 * Reads and writes the store file and the sibling copies beside it, turning file failures into a
 * SceneStoreError. The store file may be replaced by new content; siblings go through
 * ensure_file_text, which creates a missing file or accepts an identical one. keep_named_copy
 * builds on that: it puts a digest of the text into the sibling's name, so equal text under one
 * tag maps to the same file, and then trims the older copies. Both write paths share one
 * temporary-file prefix, by which remove_stale_scene_temp_files finds leftovers, so that sweep
 * must not run while a write is under way.
 */
#include "readout/scene/scene_store_file.hpp"

#include "core/atomic_file.hpp"
#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

namespace zv::readout {

namespace {

namespace fs = std::filesystem;
using core::log::logger;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The status must come from symlink_status: fs::status follows links, so is_symlink would never
// hold for its result.
bool is_link_or_folder(const fs::file_status& status) {
    return fs::is_symlink(status) || fs::is_directory(status);
}

// A bare file name has an empty parent path, so "." names the current folder instead.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path{"."}; }

std::expected<void, SceneStoreError> create_folder_of(const fs::path& path) {
    std::error_code error;
    fs::create_directories(folder_of(path), error);
    if (error) return std::unexpected(SceneStoreError::Io);
    return {};
}

// Whether the file holds exactly `text`. A larger file cannot, so the read
// stops one byte past the text.
bool file_holds(const fs::path& path, std::string_view text) {
    auto read = core::read_file_limited(path, text.size(), {.regular_only = true});
    return read && *read == text;
}

}  // namespace

// Twelve hexadecimal digits keep 48 bits of the hash. Should two texts share them,
// ensure_file_text finds other content under the name and fails rather than replace it.
std::string short_text_digest(std::string_view text) { return core::sha256_hex(text).substr(0, 12); }

std::expected<fs::path, SceneStoreError> tagged_sibling_path(const fs::path& store, std::string_view tag) {
    if (!store.has_parent_path()) return std::unexpected(SceneStoreError::Io);
    const std::string stem = store.stem().string();
    if (!core::is_valid_utf8(stem)) return std::unexpected(SceneStoreError::Io);
    // For "overlay-scenes.json" and the tag "before-delete-0123456789ab" this gives
    // "overlay-scenes.before-delete-0123456789ab.json"; only the last extension is dropped from
    // the store's name.
    return store.parent_path() / (stem + "." + std::string(tag) + ".json");
}

std::string file_name_text(const fs::path& path) { return core::to_utf8_lossy(path.filename().string()); }

std::string parent_dir_text(const fs::path& path) { return core::to_utf8_lossy(path.parent_path().string()); }

std::expected<std::optional<std::string>, SceneStoreError> read_scene_store_text(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // Tested before the error code, because symlink_status may set the code too when it reports a
    // missing file.
    if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
    if (error) return std::unexpected(SceneStoreError::Io);
    if (is_link_or_folder(status)) return std::unexpected(SceneStoreError::Invalid);
    // The read itself refuses a link swapped in since, and stops one byte past the bound.
    auto text = core::read_file_limited(path, kSceneStoreMaxBytes, {.regular_only = true});
    if (!text) {
        const auto kind = text.error().kind;
        const bool unusable = kind == core::ReadFileErrorKind::too_large || kind == core::ReadFileErrorKind::not_regular;
        return std::unexpected(unusable ? SceneStoreError::Invalid : SceneStoreError::Io);
    }
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, SceneStoreError> write_scene_store_text(const fs::path& path, std::string_view text) {
    if (auto made = create_folder_of(path); !made) return made;
    if (text.size() > kSceneStoreMaxBytes) return std::unexpected(SceneStoreError::Invalid);
    if (!core::replace_file_atomic(path, bytes_of(text), {.temp_prefix = kSceneStoreTempPrefix})) {
        return std::unexpected(SceneStoreError::Io);
    }
    return {};
}

std::expected<void, SceneStoreError> ensure_file_text(const fs::path& path, std::string_view text) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // A dangling link counts as existing here, so it ends in Io instead of being written through.
    if (status.type() != fs::file_type::not_found) {
        if (error || is_link_or_folder(status)) return std::unexpected(SceneStoreError::Io);
        if (!file_holds(path, text)) return std::unexpected(SceneStoreError::Io);
        return {};
    }
    if (auto made = create_folder_of(path); !made) return made;
    if (!core::create_file_atomic(path, bytes_of(text), kSceneStoreTempPrefix)) return std::unexpected(SceneStoreError::Io);
    if (!file_holds(path, text)) return std::unexpected(SceneStoreError::Io);
    return {};
}

void remove_stale_scene_temp_files(const fs::path& store) {
    // One running program owns the folder (the single-instance lock): no
    // write of ours is under way while the store opens.
    if (const auto removed = core::remove_own_temp_files(folder_of(store), kSceneStoreTempPrefix); removed > 0) {
        logger<"overlays::repository">()->info("removed {} temporary overlay scene files left by an interrupted write",
                                               removed);
    }
}

std::expected<void, SceneStoreError> keep_named_copy(const fs::path& store, std::string_view tag,
                                                     std::string_view text) {
    // The dash closes the tag in the search prefix below. A tag must not extend another by a dash:
    // the prefix of "before" would also match the copies of "before-delete".
    const std::string tag_prefix = std::string(tag) + "-";
    const fs::path copy = ZV_TRY(tagged_sibling_path(store, tag_prefix + short_text_digest(text)));
    ZV_TRY(ensure_file_text(copy, text));
    std::error_code ignored;
    // An identical copy from earlier still has its old time. Without this touch the pruning below
    // could sort it last and delete the very copy just asked for.
    fs::last_write_time(copy, fs::file_time_type::clock::now(), ignored);

    const std::string prefix = store.stem().string() + "." + tag_prefix;
    auto files = os::own_regular_files(folder_of(store), prefix);
    // The copy is already in place, so a folder that cannot be listed only skips the pruning.
    if (!files) return {};
    std::erase_if(*files, [](const os::OwnedFile& file) {
        const std::string name = file.path.filename().string();
        return !core::is_valid_utf8(name) || !name.ends_with(".json");
    });
    if (files->size() <= kNamedCopiesKept) return {};
    // Newest first. Equal times fall back to the path, which keeps the order strict and the choice
    // of survivors repeatable.
    std::sort(files->begin(), files->end(), [](const os::OwnedFile& a, const os::OwnedFile& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.path > b.path;
    });
    // With 10 copies the loop removes those at index 8 and 9, the two oldest; one failed removal
    // does not stop the next.
    for (auto it = files->begin() + static_cast<std::ptrdiff_t>(kNamedCopiesKept); it != files->end(); ++it) {
        if (auto removed = os::remove_file(it->path); !removed) {
            logger<"overlays::repository">()->warn("an old overlay scene copy could not be removed error={}",
                                                   removed.error().message());
        }
    }
    return {};
}

}  // namespace zv::readout
