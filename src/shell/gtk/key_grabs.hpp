#pragma once

// Global shortcuts as passive key grabs on the X root window: the server hands
// a grabbed combination's key events to this program whichever window has the
// focus. Main thread only.

#include "shell/tray.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::shell::gtk {

class KeyGrabs {
public:
    using Report = std::function<void(const std::string& accelerator, ShortcutState state)>;

    // Listens on the toolkit's display connection; `report` hears each grabbed press and release.
    explicit KeyGrabs(Report report);
    // Gives back every grab still held.
    ~KeyGrabs();
    KeyGrabs(const KeyGrabs&) = delete;
    KeyGrabs& operator=(const KeyGrabs&) = delete;

    std::expected<void, std::string> add(std::string accelerator);
    std::expected<void, std::string> remove(std::string_view accelerator);
    void clear();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::shell::gtk
