/*
 * Turns a store error into the fixed text code that callers pass on, through one switch that names
 * each enumerator and has no default label.
 */
#include "readout/scene/scene_store_error.hpp"

namespace zv::readout {

std::string_view scene_store_error_code(SceneStoreError error) {
    switch (error) {
        case SceneStoreError::Io: return "unavailable";
        case SceneStoreError::Invalid: return "invalidSettings";
        case SceneStoreError::UnsupportedSchema: return "unsupportedSchema";
        case SceneStoreError::RevisionConflict: return "conflict";
        case SceneStoreError::NotFound: return "notFound";
        case SceneStoreError::LastScene: return "lastScene";
        case SceneStoreError::SceneLimit: return "sceneLimit";
        case SceneStoreError::InvalidGeometry: return "invalidGeometry";
        case SceneStoreError::WriteContextLost: return "contextLost";
        case SceneStoreError::ConfirmationRequired: return "confirmationRequired";
        case SceneStoreError::LmuUnsupported: return "lmuUnsupported";
    }
    // Reached only by a value outside the enumerators, such as a cast from 11; it then reads as a
    // failed file operation.
    return "unavailable";
}

}  // namespace zv::readout
