#pragma once

// What another local user can leave under a simulator object's name in the
// shared-memory folder instead of the object: a FIFO, a folder, a link to a
// real object, or a real object of someone else's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shared_memory.hpp"

namespace zv::test {

enum class Planted { fifo, folder, link, foreign_object };

inline const char* planted_name(Planted planted) {
    switch (planted) {
        case Planted::fifo: return "fifo";
        case Planted::folder: return "folder";
        case Planted::link: return "link";
        case Planted::foreign_object: return "foreign_object";
    }
    return "?";
}

// Where the system keeps the object of that bare name.
inline std::filesystem::path shared_object_path(std::string_view bare_name) {
    return "/dev/shm" + platform::shared_object_name(bare_name);
}

// Puts `planted` under `bare_name` (anything there goes first); false when
// this process cannot (a foreign owner needs root). A link points at a real
// object of ours under `bare_name` + "_target".
inline bool plant(Planted planted, std::string_view bare_name) {
    const auto path = shared_object_path(bare_name);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    switch (planted) {
        case Planted::fifo: return ::mkfifo(path.c_str(), 0666) == 0;
        case Planted::folder: return std::filesystem::create_directory(path, ignored);
        case Planted::link: {
            const std::string target = std::string(bare_name) + "_target";
            auto object = platform::SharedMemory::create(target, 4096);
            if (!object) return false;
            std::filesystem::create_symlink(shared_object_path(target), path, ignored);
            return !ignored;
        }
        case Planted::foreign_object: {
            if (::geteuid() != 0) return false;
            if (!platform::SharedMemory::create(bare_name, 4096)) return false;
            return ::chown(path.c_str(), 65534, 65534) == 0;
        }
    }
    return false;
}

// Runs `open` (which opens `bare_name`) on another thread. When it is still
// waiting after a long while, a FIFO under the name is opened for writing so
// that the thread ends, and the result is none: the open hung.
template <class Open>
auto unless_hung(std::string_view bare_name, Open open) -> std::optional<decltype(open())> {
    auto opening = std::async(std::launch::async, open);
    if (opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return opening.get();
    const int writer = ::open(shared_object_path(bare_name).c_str(), O_WRONLY | O_NONBLOCK);
    opening.wait();
    if (writer >= 0) ::close(writer);
    return std::nullopt;
}

// Removes what `plant` left.
inline void unplant(std::string_view bare_name) {
    std::error_code ignored;
    std::filesystem::remove(shared_object_path(bare_name), ignored);
    std::filesystem::remove(shared_object_path(std::string(bare_name) + "_target"), ignored);
}

}  // namespace zv::test
