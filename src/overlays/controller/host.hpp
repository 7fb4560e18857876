#pragma once

// The overlay commands' work: the scene commands (read, change one or a list
// of actions, read the store's notice) and the runtime's commands answered in
// place (arm, hide, status, performance reset). Every one answers only the
// main window. A change that switched the overlays on or off arms or hides
// them once the store has committed it, and only then.

#include "core/async.hpp"
#include "core/json.hpp"
#include "ipc/command.hpp"
#include "overlays/controller/app_host.hpp"
#include "readout/scene/scene_actions.hpp"
#include "readout/scene/scene_repository.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::overlays {

inline constexpr std::size_t kMaxSceneActions = 40;

struct SceneChange {
    std::uint64_t expected_revision = 0;
    std::vector<readout::SceneAction> actions;
    // Empty, or longer than the limit: refused without reaching the store.
    bool out_of_bounds = false;
};

// `expectedRevision` and the one `action`.
std::expected<SceneChange, core::Json> read_scene_change(const ipc::Invocation& inv);
// `expectedRevision` and `actions`; a list past the limit is not read any further.
std::expected<SceneChange, core::Json> read_scene_changes(const ipc::Invocation& inv);

// {"store": code} of a store refusal.
core::Json scene_store_rejection(readout::SceneStoreError error);
// The `enabled` of the last setEnabled of the list, none without one.
std::optional<bool> overlays_switch_of(std::span<const readout::SceneAction> actions);

core::async::Task<ipc::Reply> get_overlay_scenes(std::shared_ptr<readout::SceneRepository> scenes, std::string window);
core::async::Task<ipc::Reply> change_overlay_scenes(std::shared_ptr<readout::SceneRepository> scenes,
                                                    std::shared_ptr<OverlayService> service, std::string window,
                                                    SceneChange change);
core::async::Task<ipc::Reply> get_overlay_scenes_notice(std::shared_ptr<readout::SceneRepository> scenes, std::string window);

// In place, on the shell's event-loop thread.
ipc::Reply arm_divuved_overlays(const readout::SceneRepository& scenes, OverlayService* service, std::string_view window);
ipc::Reply hide_divuved_overlays(OverlayService* service, std::string_view window,
                                 const Caller& caller = Caller::current());
ipc::Reply reset_overlay_perf(OverlayService* service, std::string_view window);
ipc::Reply get_overlay_runtime_status(OverlayService* service, std::string_view window, std::uint64_t now_ms);

}  // namespace zv::overlays
