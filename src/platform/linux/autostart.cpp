#include "platform/autostart.hpp"

#include "core/atomic_file.hpp"
#include "core/try.hpp"
#include "platform/known_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::expected<fs::path, std::string> this_executable() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(std::string("the program's own path cannot be read"));
    }
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::expected<AutostartEntry, std::string> autostart_entry(std::string_view identifier, std::string name,
                                                           std::vector<std::string> arguments) {
    auto config = ZV_TRY(user_config_dir());
    auto program = ZV_TRY(this_executable());
    std::vector<std::string> command{program.string()};
    command.insert(command.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    return AutostartEntry{.file = config / "autostart" / (std::string(identifier) + ".desktop"),
                          .name = std::move(name),
                          .command = std::move(command)};
}

std::expected<std::string, std::string> desktop_exec_line(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        if (has_control_character(argument)) return std::unexpected(std::string("an argument holds a control character"));
        if (!line.empty()) line += ' ';
        line += '"';
        for (const char c : argument) {
            // Inside quotes '"', '`', '$' and '\' take a backslash; the value's
            // own escaping then doubles every backslash. '%' starts a field code.
            if (c == '"' || c == '`' || c == '$') {
                line += "\\\\";
                line += c;
            } else if (c == '\\') {
                line += "\\\\\\\\";
            } else if (c == '%') {
                line += "%%";
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

std::expected<bool, std::string> autostart_enabled(const AutostartEntry& entry) {
    std::error_code ec;
    const auto status = fs::symlink_status(entry.file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected("autostart entry: " + ec.message());
    return fs::is_regular_file(status);
}

std::expected<void, std::string> set_autostart_enabled(const AutostartEntry& entry, bool enabled) {
    std::error_code ec;
    if (!enabled) {
        fs::remove(entry.file, ec);
        if (ec) return std::unexpected("autostart entry: " + ec.message());
        return {};
    }
    if (has_control_character(entry.name)) return std::unexpected(std::string("autostart entry: the name holds a control character"));
    auto exec = desktop_exec_line(entry.command);
    if (!exec) return std::unexpected("autostart entry: " + exec.error());
    fs::create_directories(entry.file.parent_path(), ec);
    if (ec) return std::unexpected("autostart folder: " + ec.message());
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + entry.name + "\nExec=" + *exec +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto written = core::write_file_atomic(entry.file, text); !written) {
        return std::unexpected("autostart entry: " + written.error());
    }
    return {};
}

}  // namespace zv::platform
