#pragma once

// The overlay editor's IPC bodies: the main window begins a placement and may
// cancel or discard it, the editor window moves and resizes widgets, undoes,
// commits and discards while the placement lasts. Each answers the fresh edit
// state, or fails with the refusal's code as a JSON string.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "ipc/command.hpp"
#include "overlays/editor/edit_runner.hpp"

namespace zv::overlays {

// What every editor command works on; the operation services are read at
// each call, as the live host and the overlay service come up after the
// commands are bound.
struct EditorCommandServices {
    std::shared_ptr<OverlayEditorHost> host;
    std::function<EditOperationServices()> operation;
    core::async::Executor blocking;
};

// The argument records, each an object with exactly its keys or the array of
// its values in order.
std::expected<BeginRequest, core::JsonError> read_begin_request(const core::Json& value);
// Null reads as none.
std::expected<std::optional<EditorPresentation>, core::JsonError> read_editor_presentation(const core::Json& value);
std::expected<UpdateRequest, core::JsonError> read_update_request(const core::Json& value);
std::expected<RevisionRequest, core::JsonError> read_revision_request(const core::Json& value);
// The edit id, none when null or left out.
std::expected<std::optional<std::string>, core::JsonError> read_discard_request(const core::Json& value);

// {"theme": ..., "language": ...}.
std::string editor_presentation_json(const EditorPresentation& presentation);

// A state as the command's result, a refusal as its error.
ipc::Reply edit_answer_reply(const std::expected<OverlayEditState, OverlayEditRefusal>& answer);

core::async::Task<ipc::Reply> get_overlay_edit_state(EditorCommandServices services, std::string window);
core::async::Task<ipc::Reply> begin_overlay_edit(EditorCommandServices services, std::string window,
                                                 BeginRequest request,
                                                 std::optional<EditorPresentation> presentation);
core::async::Task<ipc::Reply> update_overlay_edit(EditorCommandServices services, std::string window,
                                                  UpdateRequest request);
core::async::Task<ipc::Reply> undo_overlay_edit(EditorCommandServices services, std::string window,
                                                RevisionRequest request);
core::async::Task<ipc::Reply> commit_overlay_edit(EditorCommandServices services, std::string window,
                                                  RevisionRequest request);
core::async::Task<ipc::Reply> discard_overlay_edit(EditorCommandServices services, std::string window,
                                                   std::optional<std::string> edit_id);

}  // namespace zv::overlays
