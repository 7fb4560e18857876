#pragma once

// The changelog marker: the highest version whose release notes the front
// end has shown, kept in the encrypted settings. It only ever moves forward,
// and a stored value that is not a version counts as no marker.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "storage/local_database.hpp"
#include "storage/sealed.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::string_view kSeenChangelogVersionKey = "ui.seen_changelog_version";

// The numbers of a marker version: 1 to 64 bytes; one to four dot-separated
// runs of digits (leading zeros allowed, each fitting 64 bits), then
// optionally "-" or "+" and a non-empty suffix of ASCII letters, digits, "-"
// and ".", which takes no part in comparisons.
std::optional<std::vector<std::uint64_t>> parse_seen_version(std::string_view text);

// Position by position, a missing one counting as 0: 1.2 equals 1.2.0.
std::strong_ordering compare_seen_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// The stored marker as JSON text, or null when none is stored, it is not a
// version or it cannot be read.
core::async::Task<CommandReply> get_seen_changelog_version(
    storage::LocalDatabase database, storage::MachineIdSource machine_id = storage::system_machine_id());

// Stores `version` when it is greater than the marker (or there is none) and
// answers the marker in force; "Not a version" for a text that is not one,
// the store's text when the write fails.
core::async::Task<CommandReply> record_seen_changelog_version(
    storage::LocalDatabase database, std::string version,
    storage::MachineIdSource machine_id = storage::system_machine_id());

}  // namespace zv::commands
