#pragma once

// The one error of every scene store operation, with the text code under
// which the scene commands and the editor pass it on. The numbers are fixed:
// the front end and the editor's mapping know them.

#include <cstdint>
#include <string_view>

namespace zv::readout {

enum class SceneStoreError : std::uint8_t {
    Io = 0,                    // a file operation failed, or a lock of the store was poisoned
    Invalid = 1,               // an unusable file or document, or an empty list of actions
    UnsupportedSchema = 2,     // locked by a newer schema, or a document of another schema
    RevisionConflict = 3,      // the expected revision is not the document's
    NotFound = 4,              // an action names a scene (or widget) that does not exist
    LastScene = 5,             // an action would remove the last scene of a simulator
    SceneLimit = 6,            // an action would pass the scenes allowed for a simulator
    InvalidGeometry = 7,       // a widget's rectangle or opacity is out of range
    WriteContextLost = 8,      // the writer's own check refused the write right before the file was replaced
    ConfirmationRequired = 9,  // the recommended layout would replace a differing one
    LmuUnsupported = 10,       // a Le Mans Ultimate scene while its overlays are not available
};

// "unavailable", "invalidSettings", "unsupportedSchema", "conflict", "notFound",
// "lastScene", "sceneLimit", "invalidGeometry", "contextLost", "confirmationRequired", "lmuUnsupported".
std::string_view scene_store_error_code(SceneStoreError error);

}  // namespace zv::readout
