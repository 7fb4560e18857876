#pragma once

// The identity of this machine that secrets kept on it are bound to: the
// systemd/D-Bus machine id, stable across reboots and unique per install.

#include <expected>
#include <filesystem>
#include <string>

namespace zv::platform {

// Where the machine id lives.
std::filesystem::path machine_id_file();

// The machine id text exactly as stored (white space included; the caller
// trims). Fails with the system's text for the read error.
std::expected<std::string, std::string> read_machine_id();
std::expected<std::string, std::string> read_machine_id(const std::filesystem::path& file);

}  // namespace zv::platform
