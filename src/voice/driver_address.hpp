#pragma once

// The name by which the voice addresses the driver ("local-voice/voice-
// driver-address.json"), the rule every such name obeys, and the store the
// voice host keeps of it. Nothing in the program writes the file: the driver
// (or a tool) puts it there, and a refused file leaves the driver unnamed.

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv::voice {

inline constexpr std::string_view kDriverAddressFileName = "voice-driver-address.json";
inline constexpr std::string_view kInvalidDriverAddress = "invalid driver address";

// At most 32 characters and 96 bytes as a JSON string, at most three words
// parted by single spaces, nothing at either end, and none of the characters
// that would let a name change how a spoken line is read or shown (controls,
// markup, direction marks, invisible separators, white space but the space).
// The empty name is valid.
bool is_valid_driver_address_name(std::string_view name);

// The defaults (revision 0, no name) stand for a missing or refused file.
struct DriverAddressPreference {
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    std::string address_name;

    bool operator==(const DriverAddressPreference&) const = default;
};

// An object with exactly "schemaVersion" (1), "revision" (below 2^53) and a
// valid "addressName"; white space around it only. A record that reads but
// breaks a rule is refused as "invalid driver address".
std::expected<DriverAddressPreference, core::JsonError> decode_driver_address_preference(std::string_view text);

// What a reader of the store takes away: the address text (shared, never
// changed in place), the store's change count when it was taken, and whether
// the file was missing or accepted.
struct DriverAddressSnapshot {
    std::shared_ptr<const std::string> address = std::make_shared<const std::string>();
    std::uint64_t changes = 0;
    bool healthy = true;
};

class DriverAddressStore {
public:
    // The file at `path` when it is a regular file (not a link) of at most
    // 512 bytes holding a valid record; the defaults otherwise, healthy only
    // when no file is there at all. Never fails and never logs.
    static std::shared_ptr<DriverAddressStore> load(std::filesystem::path path);

    DriverAddressStore(std::filesystem::path path, DriverAddressPreference preference, bool healthy);

    const std::filesystem::path& path() const { return path_; }
    DriverAddressPreference preference() const;
    DriverAddressSnapshot snapshot() const;
    // As snapshot, but only when the lock is free at this moment: the call-out
    // loop's tick must never wait for it.
    std::optional<DriverAddressSnapshot> try_snapshot() const;

private:
    DriverAddressSnapshot snapshot_locked() const;

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    DriverAddressPreference preference_;
    std::shared_ptr<const std::string> address_;
    std::uint64_t changes_ = 0;
    bool healthy_ = true;
};

}  // namespace zv::voice
