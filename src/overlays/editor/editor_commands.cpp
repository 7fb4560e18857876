/*
 * Carries the editor commands from JSON to the edit session and back. The readers check a value
 * against a fixed record shape and build a typed request, stopping at the first error. Begin,
 * update, undo and commit become jobs for run_overlay_edit_operation, while reading the state and
 * discarding check the calling window here and call the session functions directly. Each command's
 * answer leaves through edit_answer_reply, as the state's JSON or as a refusal code.
 */
#include "overlays/editor/editor_commands.hpp"

#include <array>
#include <string_view>

#include "core/try.hpp"

namespace zv::overlays {
namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;
using Refusal = OverlayEditRefusal;

// These lists differ in length yet fill the same member of RecordShape, which only views them, so
// they need static storage for as long as the shapes are used.
constexpr std::array<std::string_view, 2> kEditorBeginFields{"sceneId", "expectedSettingsRevision"};
constexpr std::array<std::string_view, 2> kEditorPresentationFields{"theme", "language"};
constexpr std::array<std::string_view, 4> kEditorUpdateFields{"editId", "expectedDraftRevision", "kind", "rect"};
constexpr std::array<std::string_view, 2> kEditorRevisionFields{"editId", "expectedDraftRevision"};
constexpr std::array<std::string_view, 1> kEditorDiscardFields{"editId"};

constexpr RecordShape kEditorBeginShape{.name = "struct BeginRequest", .fields = kEditorBeginFields};
constexpr RecordShape kEditorPresentationShape{.name = "struct EditorPresentation", .fields = kEditorPresentationFields};
constexpr RecordShape kEditorUpdateShape{.name = "struct UpdateRequest", .fields = kEditorUpdateFields};
constexpr RecordShape kEditorRevisionShape{.name = "struct RevisionRequest", .fields = kEditorRevisionFields};
// A missing edit id is none, in both forms.
constexpr RecordShape kEditorDiscardShape{.name = "struct DiscardRequest", .fields = kEditorDiscardFields, .min_elements = 0};

// The position of the matching name becomes the enumerator, so each name list must follow the
// order of its enum: "retro" at index 1 gives the theme with value 1. The match is exact, and any
// other text fails with the list of accepted names.
template <class T, std::size_t N>
std::expected<T, JsonError> editor_named_choice(const Json& v, const std::array<std::string_view, N>& names) {
    const auto text = ZV_TRY(core::read_string(v));
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<T>(i);
    }
    return std::unexpected(core::unknown_variant(text, names));
}

// Used in both directions: editor_named_choice searches these lists and editor_presentation_json
// indexes them, so an enumerator added without its name here could be neither read nor written.
constexpr std::array<std::string_view, 2> kEditorThemeNames{"workshop", "retro"};
constexpr std::array<std::string_view, 2> kEditorLanguageNames{"en", "es"};

using EditorStateAnswer = std::expected<OverlayEditState, Refusal>;

// The common path of begin, update, undo and commit. Parameters are taken by value because the
// coroutine's frame must own them across the wait. The window is not checked here but handed on
// with the job.
core::async::Task<ipc::Reply> run_editor_operation(EditorCommandServices services, std::string window, EditOperationJob job) {
    // The operation is made apart from the co_await: g++ 12 may destroy a
    // coroutine call's temporaries twice inside one.
    auto operation = run_overlay_edit_operation(services.host, services.operation(), std::move(job), std::move(window),
                                                services.blocking);
    const EditorStateAnswer answer = co_await std::move(operation);
    co_return edit_answer_reply(answer);
}

}  // namespace

std::expected<BeginRequest, core::JsonError> read_begin_request(const core::Json& value) {
    const Record r = ZV_TRY(Record::read(value, kEditorBeginShape));
    return BeginRequest{.scene_id = ZV_TRY(r.get<std::string>("sceneId")),
                        .expected_settings_revision = ZV_TRY(r.get<std::uint64_t>("expectedSettingsRevision"))};
}

// Two layers of result: the outer one says whether the value could be read, the inner one whether
// there is a presentation. Null is thus a success holding none, not an error.
std::expected<std::optional<EditorPresentation>, core::JsonError> read_editor_presentation(const core::Json& value) {
    if (value.is_null()) return std::optional<EditorPresentation>{};
    const Record r = ZV_TRY(Record::read(value, kEditorPresentationShape));
    // Both keys are required before either name is looked up, so a missing language is reported
    // ahead of an unknown theme.
    const Json& theme = *ZV_TRY(r.require("theme"));
    const Json& language = *ZV_TRY(r.require("language"));
    return EditorPresentation{.theme = ZV_TRY(editor_named_choice<EditorTheme>(theme, kEditorThemeNames)),
                              .language = ZV_TRY(editor_named_choice<EditorLanguage>(language, kEditorLanguageNames))};
}

std::expected<UpdateRequest, core::JsonError> read_update_request(const core::Json& value) {
    const Record r = ZV_TRY(Record::read(value, kEditorUpdateShape));
    UpdateRequest request;
    request.edit_id = ZV_TRY(r.get<std::string>("editId"));
    request.expected_draft_revision = ZV_TRY(r.get<std::uint64_t>("expectedDraftRevision"));
    // The inner step fetches the raw JSON and the outer one decodes it, so a missing key ends the
    // read before the decoder runs.
    request.kind = ZV_TRY(readout::deserialize_widget_kind_value(*ZV_TRY(r.require("kind"))));
    request.rect = ZV_TRY(readout::read_normalized_rect(*ZV_TRY(r.require("rect"))));
    return request;
}

std::expected<RevisionRequest, core::JsonError> read_revision_request(const core::Json& value) {
    const Record r = ZV_TRY(Record::read(value, kEditorRevisionShape));
    return RevisionRequest{.edit_id = ZV_TRY(r.get<std::string>("editId")),
                           .expected_draft_revision = ZV_TRY(r.get<std::uint64_t>("expectedDraftRevision"))};
}

// Three outcomes: an error, no id, or an id. discard_overlay_edit picks its action by the last
// two.
std::expected<std::optional<std::string>, core::JsonError> read_discard_request(const core::Json& value) {
    const Record r = ZV_TRY(Record::read(value, kEditorDiscardShape));
    return r.get_optional<std::string>("editId");
}

// Writes the keys in a fixed order, as in {"theme":"retro","language":"es"}, with names that
// read_editor_presentation accepts. Both enum values must lie within their name lists, since the
// indexing is unchecked.
std::string editor_presentation_json(const EditorPresentation& presentation) {
    std::string out;
    bool first = true;
    out += '{';
    core::append_json_key(out, first, "theme");
    core::append_json_string(out, kEditorThemeNames[static_cast<std::size_t>(presentation.theme)]);
    core::append_json_key(out, first, "language");
    core::append_json_string(out, kEditorLanguageNames[static_cast<std::size_t>(presentation.language)]);
    out += '}';
    return out;
}

ipc::Reply edit_answer_reply(const std::expected<OverlayEditState, OverlayEditRefusal>& answer) {
    if (!answer) return std::unexpected(Json(std::string(overlay_edit_refusal_code(answer.error()))));
    // The session writes its state as text, while a reply carries a JSON value, so the text is
    // parsed back here. Should that fail, the parser's message is the rejection, in the place
    // where a refusal code would stand.
    auto state = core::parse_strict(overlay_edit_state_json(*answer));
    if (!state) return std::unexpected(Json(state.error().message));
    return std::move(*state);
}

core::async::Task<ipc::Reply> get_overlay_edit_state(EditorCommandServices services, std::string window) {
    // The caller is checked before any services are built, so a refused window triggers no read of
    // the placement.
    if (const auto refused = check_edit_caller(*services.host, window))
        co_return edit_answer_reply(std::unexpected(*refused));
    // Kept in a local because placement() hands out references, and what they refer to must stay
    // alive until the read returns.
    const EditOperationServices operation = services.operation();
    co_return edit_answer_reply(read_overlay_edit_state(*services.host, operation.placement()));
}

core::async::Task<ipc::Reply> begin_overlay_edit(EditorCommandServices services, std::string window,
                                                 BeginRequest request,
                                                 std::optional<EditorPresentation> presentation) {
    // Not a coroutine itself: it only packs the job and passes on the task of
    // run_editor_operation, as the next three commands do.
    return run_editor_operation(std::move(services), std::move(window),
                         BeginOperation{.request = std::move(request), .presentation = presentation});
}

core::async::Task<ipc::Reply> update_overlay_edit(EditorCommandServices services, std::string window,
                                                  UpdateRequest request) {
    // The request's own type identifies this job. Undo and commit share RevisionRequest, so they
    // wrap it in types of their own to be told apart.
    return run_editor_operation(std::move(services), std::move(window), std::move(request));
}

core::async::Task<ipc::Reply> undo_overlay_edit(EditorCommandServices services, std::string window,
                                                RevisionRequest request) {
    return run_editor_operation(std::move(services), std::move(window), UndoOperation{std::move(request)});
}

core::async::Task<ipc::Reply> commit_overlay_edit(EditorCommandServices services, std::string window,
                                                  RevisionRequest request) {
    return run_editor_operation(std::move(services), std::move(window), CommitOperation{std::move(request)});
}

// Calls the session directly instead of submitting a job, since cancelling has to reach an
// operation that is still in flight.
core::async::Task<ipc::Reply> discard_overlay_edit(EditorCommandServices services, std::string window,
                                                   std::optional<std::string> edit_id) {
    const EditOperationServices operation = services.operation();
    if (!edit_id) {
        // Only the main window cancels what is in flight (a begin waiting for the game).
        if (window != kMainWindowLabel) co_return edit_answer_reply(std::unexpected(Refusal::PermissionDenied));
        co_return edit_answer_reply(cancel_pending_operation(*services.host, operation.placement()));
    }
    // Both the main and the editor window may end a placement by its id; any other label is
    // refused before the id is compared.
    if (window != kMainWindowLabel && window != kEditorWindowLabel)
        co_return edit_answer_reply(std::unexpected(Refusal::PermissionDenied));
    co_return edit_answer_reply(discard_current_placement(*services.host, *edit_id, operation.placement()));
}

}  // namespace zv::overlays
