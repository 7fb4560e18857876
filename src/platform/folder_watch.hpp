#pragma once

// Change notifications for one folder (its own entries, not those of its
// sub-folders). Events are handed to a handler on the watch's own thread, so
// the handler must be quick and must never wait on the consumer.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zv::platform {

enum class FolderEventKind {
    created,   // a file appeared (also moved in)
    modified,  // a file's content changed or a writer closed it
    removed,   // a file went away (also moved out)
    overflow,  // the system dropped events; the folder must be listed again
    error,     // the watch broke (the folder was removed, moved or unmounted)
    closed,    // no further events will come; always the last one
};

struct FolderEvent {
    FolderEventKind kind = FolderEventKind::created;
    // The file, inside the watched folder; empty for overflow, error and closed.
    std::filesystem::path path;
    // Why the watch broke, for error.
    std::string error;
};

using FolderEventHandler = std::function<void(FolderEvent)>;

class FolderWatch {
public:
    virtual ~FolderWatch() = default;

    // Starts watching `folder`. One folder per watch; a second call fails.
    // Fails with a display text of the system's reason.
    virtual std::expected<void, std::string> watch(const std::filesystem::path& folder) = 0;
};

// A watch that hands its events to `handler`. Once the watch is destroyed
// (which waits for its thread) the handler is never called again; a watch
// destroyed by its owner does not report closed. Fails with a display text of
// the system's reason.
std::expected<std::unique_ptr<FolderWatch>, std::string> create_folder_watch(FolderEventHandler handler);

}  // namespace zv::platform
