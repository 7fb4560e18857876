#pragma once

// The store file's text turned into a verdict: a current document, one
// upgraded from an older schema (1 to 18), one reduced from a newer schema,
// or a refusal with its reason. Nothing here touches the disk.

#include "core/json.hpp"
#include "readout/scene/scene_document.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::readout {

enum class SceneRejectReason : std::uint8_t { NotJson, Unusable, NewerUnreadable };

struct SceneUpgradeOutcome {
    enum class Kind : std::uint8_t { Current, CurrentCleaned, Upgraded, Newer, Rejected };
    Kind kind = Kind::Rejected;
    // Current, CurrentCleaned, Upgraded and Newer: a schema 19 document that passes validation.
    SceneSettings document;
    // Upgraded: 1 to 18.
    std::uint64_t source_version = 0;
    // Rejected.
    SceneRejectReason reason = SceneRejectReason::NotJson;
};

SceneUpgradeOutcome upgrade_scene_text(std::string_view text);

// Removes retired settings keys from every widget of every scene; true when one went.
bool strip_retired_settings(core::Json& tree);

// A document of schema 20 or more: widgets of kinds unknown here dropped, then
// read and validated as schema 19; none when that fails.
std::optional<SceneSettings> read_newer_scene_document(core::Json tree);

}  // namespace zv::readout
