#pragma once

// The files of the overlay scene store: the store file itself, read under a
// size bound and written whole through a temporary file, and its siblings
// (backups, copies of unreadable files, named copies before destructive
// changes), each written once and never replaced by other content.

#include "readout/scene/scene_store_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::readout {

inline constexpr std::string_view kSceneStoreFileName = "overlay-scenes.json";
// The store file and every text written to it hold at most this many bytes.
inline constexpr std::size_t kSceneStoreMaxBytes = 1'048'576;
// The temporary files of the store's writes: this prefix and six random
// characters, in the store's folder.
inline constexpr std::string_view kSceneStoreTempPrefix = ".overlay-scenes.tmp";
// Named copies kept of each tag ("before-delete", "before-recommended").
inline constexpr std::size_t kNamedCopiesKept = 8;

// The first 12 characters of the lower-case hexadecimal SHA-256 of the text.
std::string short_text_digest(std::string_view text);

// "<stem>.<tag>.json" beside the store file; Io when the path has no folder
// or its stem is not UTF-8 text.
std::expected<std::filesystem::path, SceneStoreError> tagged_sibling_path(const std::filesystem::path& store,
                                                                          std::string_view tag);

// A path's file name and its folder as text (invalid UTF-8 as U+FFFD); empty when there is none.
std::string file_name_text(const std::filesystem::path& path);
std::string parent_dir_text(const std::filesystem::path& path);

// The store file's text, or none when there is no file. A folder or link in
// its place, or a file over kSceneStoreMaxBytes (also one that grows while
// read), is Invalid; the link is never followed. Any other failure is Io.
std::expected<std::optional<std::string>, SceneStoreError> read_scene_store_text(const std::filesystem::path& path);

// Makes `text` the whole content of the file in one step (the folder and its
// parents are created): Invalid when the text is over kSceneStoreMaxBytes,
// then nothing is written; Io when a file step fails, the old file intact.
std::expected<void, SceneStoreError> write_scene_store_text(const std::filesystem::path& path, std::string_view text);

// Makes the file at `path` hold exactly `text` without ever replacing other
// content: an identical file is success, a different one, a folder or a link
// is Io; a missing one is written through a temporary file, moved into place
// without replacing, and read back.
std::expected<void, SceneStoreError> ensure_file_text(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files that writes of a killed run left beside the
// store file (only ours, by their prefix); called before the store is read.
void remove_stale_scene_temp_files(const std::filesystem::path& store);

// Keeps `text` as the named copy "<stem>.<tag>-<digest>.json", marks it the
// newest of its tag (an identical older copy is refreshed), and removes all
// but the kNamedCopiesKept newest of the tag. The copy's failure is returned;
// a removal that fails is only logged.
std::expected<void, SceneStoreError> keep_named_copy(const std::filesystem::path& store, std::string_view tag,
                                                     std::string_view text);

}  // namespace zv::readout
