#pragma once

// The analysis workspace identity: one UUID in the file
// "analysis-workspace-id" of the application data folder, which keys every
// row of the analysis journals. Established once at start-up; a damaged file
// is moved aside and replaced, serialised against another process doing the
// same by an exclusive claim file, and only ever published whole.

#include "core/clock.hpp"
#include "core/uuid.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zv::workspace {

inline constexpr std::string_view kWorkspaceIdentityFileName = "analysis-workspace-id";

// Available with the workspace id, or unavailable (no id): the operations
// that need the identity then refuse.
struct WorkspaceIdentity {
    std::optional<core::Uuid> workspace;

    bool available() const { return workspace.has_value(); }
    friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

// Reads, publishes or repairs the identity file in `data_folder`. Never fails
// as a whole: what cannot be done is logged and leaves the identity
// unavailable. `clock` gives the ages of left-over files and paces the waits
// for another process.
WorkspaceIdentity establish_workspace_identity(const std::filesystem::path& data_folder, core::Clock& clock);

// The one workspace the journals already use for work sent to the backend,
// so that a replaced identity keeps them reachable: none unless exactly one
// distinct, canonical, non-nil id was found over both stores.
std::optional<core::Uuid> find_journal_workspace(const std::filesystem::path& data_folder);

// The lower-case hyphenated text of a UUID that is not nil and prints back
// to exactly `text`.
std::optional<core::Uuid> parse_canonical_workspace_id(std::string_view text);

}  // namespace zv::workspace
