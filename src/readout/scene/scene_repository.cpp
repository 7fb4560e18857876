/*
 * Turns the scene store's text into an in-memory document at load, then serves reads and commits
 * from that memory. Loading picks between the file's own document, an upgraded one, built-in
 * scenes and an error state that refuses writes. A commit edits a copy under the store lock,
 * writes the file, and only then swaps the copy in and publishes it, so a failed write leaves
 * memory and readers on the old document. Locks nest in one direction, store first, then the
 * published snapshot or a callback slot. Listeners are called after the store lock is released,
 * revokers and withdrawals while it is held.
 */
#include "readout/scene/scene_repository.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "readout/scene/scene_store_file.hpp"
#include "readout/scene/scene_validation.hpp"

#include <algorithm>
#include <atomic>

namespace zv::readout {

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::log::logger;
namespace sa = scene_action;

constexpr std::string_view kRecoveredLock =
    "a thread panicked while holding this lock; its state is recovered and the overlays carry on";

// For values that are replaced whole, such as the published state and the callback slots. The
// store's own mutex does not go through here: a poisoned store refuses writes in open_for_write
// instead.
template <class T>
typename core::async::Mutex<T>::Guard recovering_lock(core::async::Mutex<T>& mutex, std::string_view name) {
    auto guard = mutex.lock();
    if (guard.poisoned()) {
        logger<"overlays::repository">()->error("{} lock={}", kRecoveredLock, name);
        // Clearing the flag while the guard is held means the next locker finds a normal mutex, so
        // one panic is logged once and not on every later lock.
        mutex.clear_poison();
    }
    return guard;
}

// The callback in a slot, taken under the slot's lock and called after it is released.
template <class F>
F slot_callback(core::async::Mutex<F>& slot, std::string_view name) {
    // Returns a copy, so the slot is free again before the callback runs. A slot that was never
    // set gives an empty function, which is why callers test the result before calling it.
    return *recovering_lock(slot, name);
}

SceneStoreError store_error_of(SceneValidationStatus status) {
    switch (status) {
        case SceneValidationStatus::UnsupportedSchema: return SceneStoreError::UnsupportedSchema;
        case SceneValidationStatus::InvalidGeometry: return SceneStoreError::InvalidGeometry;
        default: return SceneStoreError::Invalid;
    }
}

// Callers handle Applied before coming here; it would otherwise fall into the default and be
// reported as Invalid.
SceneStoreError from_action_status(SceneActionStatus status) {
    switch (status) {
        case SceneActionStatus::RevisionConflict: return SceneStoreError::RevisionConflict;
        case SceneActionStatus::NotFound: return SceneStoreError::NotFound;
        case SceneActionStatus::LastScene: return SceneStoreError::LastScene;
        case SceneActionStatus::SceneLimit: return SceneStoreError::SceneLimit;
        case SceneActionStatus::ConfirmationRequired: return SceneStoreError::ConfirmationRequired;
        case SceneActionStatus::UnsupportedSchema: return SceneStoreError::UnsupportedSchema;
        case SceneActionStatus::InvalidGeometry: return SceneStoreError::InvalidGeometry;
        default: return SceneStoreError::Invalid;
    }
}

std::uint64_t now_ms(const core::Clock& clock) {
    // Wall time can lie before 1970. Without the clamp below, -1 ms would turn into
    // 18446744073709551615 when cast to unsigned.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The pointer refers into `scenes` and is good only until that vector changes. An unknown id gives
// null.
const Scene* scene_with(const std::vector<Scene>& scenes, std::string_view id) {
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&](const Scene& s) { return s.id == id; });
    return it == scenes.end() ? nullptr : &*it;
}

// The named copy a commit keeps of the document it changes, if any.
std::optional<std::string_view> named_copy_tag(std::span<const SceneAction> actions, const std::vector<Scene>& scenes) {
    // Deletes are searched through the whole list first, so a list of ApplyRecommended followed by
    // Delete still gets "before-delete". Only scenes already in the stored document count:
    // deleting a scene that the same list creates loses nothing from the file and asks for no
    // copy.
    for (const SceneAction& action : actions) {
        if (const auto* del = std::get_if<sa::Delete>(&action); del && scene_with(scenes, del->id)) {
            return "before-delete";
        }
    }
    for (const SceneAction& action : actions) {
        const auto* rec = std::get_if<sa::ApplyRecommended>(&action);
        if (rec == nullptr || !rec->confirm_replace) continue;
        const Scene* scene = scene_with(scenes, rec->id);
        // A scene whose widgets already match the default layout for its sim and session would
        // lose nothing, so no copy is asked for.
        if (scene && !widget_layout_equal(scene->widgets, default_scene_widgets(scene->sim, rec->session))) {
            return "before-recommended";
        }
    }
    return std::nullopt;
}

// ---- loading ---------------------------------------------------------------------

struct Loaded {
    std::variant<SceneSettings, SceneStoreError> document;
    SceneLoadReport report;
    // Set for a document reduced from a newer schema: writing it back would drop what this build
    // does not know, so both commit paths refuse it.
    bool read_only = false;
    // True when validation already ran while the text was read, so load() does not repeat it.
    // Every other document is validated in load(), the built-in scenes included.
    bool validated = false;
};

// The empty report is never shown: load() turns an error into an Unavailable store, and notice()
// then works from the error and folder alone.
Loaded unavailable(SceneStoreError error) { return Loaded{.document = error, .report = {}}; }

// Order matters: the original text must be kept under a backup name before the store file is
// replaced, since the write destroys the only other copy. If no backup can be made, the store
// becomes unavailable and the file stays as it is. A schema 7 file uses the tag "v7.bak"; if that
// name holds another text, the tag becomes "v7.bak-" plus the digest of this text.
Loaded write_migrated_scene_store(const fs::path& path, std::string_view text, SceneSettings document,
                                  const std::string& tag) {
    auto backup = tagged_sibling_path(path, tag);
    if (!backup) return unavailable(backup.error());
    if (auto kept = ensure_file_text(*backup, text); !kept) {
        std::error_code error;
        (void)fs::symlink_status(*backup, error);
        if (error) return unavailable(kept.error());
        // Another text holds the plain name: the backup takes a name with its digest.
        backup = tagged_sibling_path(path, tag + "-" + short_text_digest(text));
        if (!backup) return unavailable(backup.error());
        if (auto again = ensure_file_text(*backup, text); !again) return unavailable(again.error());
    }
    // A failed write is not fatal here, because the backup exists and the document in memory is
    // complete. The next successful commit also writes it in the current schema.
    if (auto written = write_scene_store_text(path, serialize_scene_document(document)); !written) {
        // The upgraded document serves from memory; the next start upgrades again.
        logger<"overlays::repository">()->warn("migrated overlay scenes could not be written yet error={}",
                                               scene_store_error_code(written.error()));
    }
    return Loaded{.document = std::move(document),
                  .report = {.kind = SceneLoadReport::Kind::MigratedFromV1,
                             .file = file_name_text(*backup),
                             .folder = parent_dir_text(path)}};
}

// Keeps the bad text under a name with its digest, so different bad files do not compete for one
// name. The store file itself is not touched: it keeps its content until the first commit writes
// over it. If the copy fails, the result is an unavailable store rather than defaults, because a
// commit on defaults would overwrite the only copy of the text.
Loaded recover_unreadable_scene_store(const fs::path& path, std::string_view text, SceneRejectReason reason) {
    auto copy = tagged_sibling_path(path, "unreadable-" + short_text_digest(text));
    if (!copy) return unavailable(copy.error());
    if (!ensure_file_text(*copy, text)) return unavailable(SceneStoreError::Invalid);
    return Loaded{.document = builtin_scenes(),
                  .report = {.kind = SceneLoadReport::Kind::RecoveredDefaults,
                             .file = file_name_text(*copy),
                             .folder = parent_dir_text(path),
                             .reason = reason}};
}

Loaded load_document(const fs::path& path) {
    auto text = read_scene_store_text(path);
    if (!text) return unavailable(text.error());
    // A read that succeeds without any text starts from the built-in scenes with no notice.
    // Nothing is written until a commit.
    if (!*text) return Loaded{.document = builtin_scenes(), .report = {}};
    auto outcome = upgrade_scene_text(**text);
    using Kind = SceneUpgradeOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Current: return Loaded{.document = std::move(outcome.document), .report = {}};
        // Retired keys were removed from a document of the current schema, so the file is
        // rewritten as for an upgrade, with the current version number in the backup tag. The
        // report kind is therefore the same as for a real migration.
        case Kind::CurrentCleaned:
            return write_migrated_scene_store(path, **text, std::move(outcome.document),
                                              "v" + std::to_string(kSceneSchemaVersion) + ".bak");
        case Kind::Upgraded:
            return write_migrated_scene_store(path, **text, std::move(outcome.document),
                                              "v" + std::to_string(outcome.source_version) + ".bak");
        case Kind::Newer:
            log_newer_schema_lock(true);
            return Loaded{.document = std::move(outcome.document),
                          .report = {.kind = SceneLoadReport::Kind::LockedNewerSchema, .file = {}, .folder = parent_dir_text(path)},
                          .read_only = true,
                          .validated = true};
        case Kind::Rejected: break;
    }
    // No defaults are offered here: the file belongs to a newer schema, and a writable store would
    // let a commit overwrite it. The error leaves the store unavailable and the file in place.
    if (outcome.reason == SceneRejectReason::NewerUnreadable) {
        log_newer_schema_lock(false);
        return unavailable(SceneStoreError::UnsupportedSchema);
    }
    return recover_unreadable_scene_store(path, **text, outcome.reason);
}

}  // namespace

void log_newer_schema_lock(bool shown) {
    static std::atomic<bool> logged{false};
    // exchange returns the previous value, so of several threads arriving together exactly one
    // logs. The `shown` value of that first call is the one recorded; later calls are dropped even
    // if theirs differs.
    if (logged.exchange(true)) return;
    logger<"overlays::repository">()->error("overlay scene store locked by a newer schema schema_supported={} shown={}",
                                            kSceneSchemaVersion, shown);
}

// Zeroing the revisions and times lets two copies be compared by content alone, which publish()
// relies on.
SceneSettings copy_scene_list(const SceneSettings& document) {
    SceneSettings copy = document;
    copy.revision = 0;
    for (Scene& scene : copy.scenes) {
        scene.revision = 0;
        scene.updated_at_ms = 0;
    }
    return copy;
}

void stamp_changed_scenes(std::vector<Scene>& after, const std::vector<Scene>& before, std::uint64_t now_ms) {
    for (Scene& scene : after) {
        // The match is by id and not by position, so moving a scene within the list does not by
        // itself stamp it. A scene with a new id has no counterpart and is stamped.
        const bool unchanged = std::any_of(before.begin(), before.end(), [&](const Scene& old) {
            return old.id == scene.id && scenes_equal(old, scene);
        });
        if (!unchanged) scene.updated_at_ms = now_ms;
    }
}

// For a duplicate only the target sim counts, so copying a Le Mans Ultimate scene to another sim
// does not count as touching one. Other actions are looked up by target id in `scenes`; no target
// or an unknown id gives false, leaving the error to the code that applies the action.
bool action_touches_lmu_scene(const SceneAction& action, const std::vector<Scene>& scenes) {
    if (const auto* create = std::get_if<sa::Create>(&action)) return create->sim == SimulatorKind::lmu;
    if (const auto* duplicate = std::get_if<sa::Duplicate>(&action)) return duplicate->target_sim == SimulatorKind::lmu;
    const std::string* id = scene_action_target(action);
    if (id == nullptr) return false;
    const Scene* scene = scene_with(scenes, *id);
    return scene != nullptr && scene->sim == SimulatorKind::lmu;
}

// ---- the published snapshot ---------------------------------------------------------

PublishedScenes::PublishedScenes(std::variant<SceneDocumentHandle, SceneStoreError> initial) {
    std::optional<SceneSettings> copy;
    // With an error there is no copy, and publication_copy() returns none.
    if (const auto* handle = std::get_if<SceneDocumentHandle>(&initial)) copy = copy_scene_list(**handle);
    *state_.lock() = State{.snapshot = std::move(initial), .copy = std::move(copy)};
}

core::async::Mutex<PublishedScenes::State>::Guard PublishedScenes::lock() const {
    return recovering_lock(state_, "overlay scene settings");
}

// The caller gets a shared handle, so a document already handed out stays alive and unchanged
// after a later publish() replaces it.
std::expected<SceneDocumentHandle, SceneStoreError> PublishedScenes::snapshot() const {
    auto guard = lock();
    if (const auto* error = std::get_if<SceneStoreError>(&guard->snapshot)) return std::unexpected(*error);
    return std::get<SceneDocumentHandle>(guard->snapshot);
}

void PublishedScenes::publish(const SceneSettings& document, const Withdraw& withdraw) {
    // Both deep copies are made before the lock is taken, so readers do not wait for them.
    SceneSettings copy = copy_scene_list(document);
    auto handle = std::make_shared<const SceneSettings>(document);
    auto guard = lock();
    // Must be worked out before the copy is replaced below. Scenes are compared in order and the
    // lists must have equal length, so a reordering counts as changed content, while a commit that
    // only raises revisions does not.
    const bool same_content = guard->copy && guard->copy->enabled == copy.enabled &&
                              guard->copy->schema_version == copy.schema_version &&
                              std::equal(guard->copy->scenes.begin(), guard->copy->scenes.end(), copy.scenes.begin(),
                                         copy.scenes.end(), scenes_equal);
    guard->snapshot = std::move(handle);
    guard->copy = std::move(copy);
    // After the replacement: a withdrawal that fails cannot keep readers on the old content.
    if (!same_content && withdraw) withdraw();
}

std::optional<SceneSettings> PublishedScenes::publication_copy() const { return lock()->copy; }

// ---- the repository ------------------------------------------------------------------

SceneRepository::SceneRepository(fs::path path, Store store, LmuAvailable lmu_available,
                                 std::shared_ptr<const core::Clock> clock)
    : path_(std::move(path)),
      store_(std::move(store)),
      published_([&]() -> std::variant<SceneDocumentHandle, SceneStoreError> {
          // Reads store_ and not the `store` parameter, which has been moved from by now. This
          // depends on store_ being declared before published_ in the class, since members are
          // initialised in declaration order.
          auto guard = store_.lock();
          if (const auto* available = std::get_if<Available>(&*guard)) {
              return std::make_shared<const SceneSettings>(available->document);
          }
          return std::get<Unavailable>(*guard).error;
      }()),
      lmu_available_(std::move(lmu_available)),
      clock_(std::move(clock)) {}

std::shared_ptr<SceneRepository> SceneRepository::load(const fs::path& data_folder, LmuAvailable lmu_available,
                                                       std::shared_ptr<const core::Clock> clock) {
    const fs::path path = data_folder / kSceneStoreFileName;
    remove_stale_scene_temp_files(path);
    Loaded loaded = load_document(path);
    // Starts as Unavailable so that both failure branches can simply overwrite the error; the
    // folder is then already in place for notice().
    Store store = Unavailable{.error = SceneStoreError::Io, .folder = parent_dir_text(path)};
    if (auto* document = std::get_if<SceneSettings>(&loaded.document)) {
        const auto status = loaded.validated ? SceneValidationStatus::Valid : validate_scene_document(*document);
        if (status == SceneValidationStatus::Valid) {
            store = Available{.document = std::move(*document), .read_only = loaded.read_only, .report = loaded.report};
        } else {
            std::get<Unavailable>(store).error = store_error_of(status);
        }
    } else {
        std::get<Unavailable>(store).error = std::get<SceneStoreError>(loaded.document);
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SceneRepository>(
        new SceneRepository(path, std::move(store), std::move(lmu_available), std::move(clock)));
}

std::expected<SceneDocumentHandle, SceneStoreError> SceneRepository::scene_document_snapshot() const {
    return published_.snapshot();
}

std::optional<SceneSettings> SceneRepository::publication_copy() const { return published_.publication_copy(); }

// Takes effect from the next time a commit copies the slot. A commit that has already copied the
// old listener can still call it after this returns.
void SceneRepository::set_listener(Listener listener) { *recovering_lock(listener_, "overlay scene listener") = std::move(listener); }

void SceneRepository::set_revoker(Revoker revoker) {
    *recovering_lock(revoker_, "pit speeding scene revoker") = std::move(revoker);
}

void SceneRepository::set_withdrawal(PublishedScenes::Withdraw withdraw) {
    *recovering_lock(withdrawal_, "overlay proposal withdrawal") = std::move(withdraw);
}

// The pointer returned leads into the guarded store, so it may be used only while the caller keeps
// `guard`. Read-only stores pass this check; each commit tests read_only itself.
std::expected<SceneRepository::Available*, SceneStoreError> SceneRepository::open_for_write(
    core::async::Mutex<Store>::Guard& guard) const {
    // A panic under this lock may have interrupted a change of the document, so the store is not
    // recovered: writes fail with Io, while readers keep the last published snapshot.
    if (guard.poisoned()) return std::unexpected(SceneStoreError::Io);
    if (const auto* down = std::get_if<Unavailable>(&*guard)) return std::unexpected(down->error);
    ZV_TRY(published_.snapshot());
    return &std::get<Available>(*guard);
}

SceneSettings SceneRepository::install_written(Available& store, SceneSettings next) {
    // The old document is kept because the revoker compares it with the new one.
    SceneSettings before = std::exchange(store.document, std::move(next));
    if (store.report.kind == SceneLoadReport::Kind::RecoveredDefaults) store.report.replaced = true;
    // The file and the store hold the new document now: readers must see it too.
    published_.publish(store.document, slot_callback(withdrawal_, "overlay proposal withdrawal"));
    if (auto revoke = slot_callback(revoker_, "pit speeding scene revoker")) revoke(before, store.document);
    return store.document;
}

// All actions succeed together or none does: they run on a copy, and any error return before
// install_written leaves the stored document as it was. The expected revision is checked inside
// apply_scene_actions.
std::expected<SceneSettings, SceneStoreError> SceneRepository::commit_scene_actions(
    std::uint64_t expected_revision, std::span<const SceneAction> actions) {
    std::uint64_t revision = 0;
    SceneSettings committed;
    {
        auto guard = store_.lock();
        Available& store = *ZV_TRY(open_for_write(guard));

        // Availability is asked once, at the first action that touches a Le Mans Ultimate scene,
        // and holds for the whole list. An empty callback counts as not available.
        for (const SceneAction& action : actions) {
            if (!action_touches_lmu_scene(action, store.document.scenes)) continue;
            if (!lmu_available_ || !lmu_available_()) return std::unexpected(SceneStoreError::LmuUnsupported);
            break;
        }
        if (store.read_only) return std::unexpected(SceneStoreError::UnsupportedSchema);
        // Taken from the document before the actions run; afterwards a deleted scene could no
        // longer be found.
        const auto tag = named_copy_tag(actions, store.document.scenes);

        SceneSettings next = store.document;
        if (const auto status = apply_scene_actions(next, expected_revision, actions);
            status != SceneActionStatus::Applied) {
            return std::unexpected(from_action_status(status));
        }
        stamp_changed_scenes(next.scenes, store.document.scenes, now_ms(*clock_));

        // The copy holds the old document and must exist before the file is replaced. If it cannot
        // be kept, the whole commit is refused.
        if (tag) {
            ZV_TRY(keep_named_copy(path_, *tag, serialize_scene_document(store.document)));
        }
        ZV_TRY(write_scene_store_text(path_, serialize_scene_document(next)));
        committed = install_written(store, std::move(next));
        revision = committed.revision;
    }
    // The inner scope has ended, so the listener runs without the store lock and may call notice()
    // or commit again. By then another commit may already have installed a later revision than the
    // one passed.
    if (auto listen = slot_callback(listener_, "overlay scene listener")) listen(revision);
    return committed;
}

// Both callbacks must be set, as they are called without a test, and both run with the store lock
// held. Nothing here raises the revision: the one stored and announced is whatever `edit` leaves
// in the document.
std::expected<SceneSettings, SceneStoreError> SceneRepository::commit_scene_edit(
    std::uint64_t expected_revision, const DocumentEdit& edit, const std::function<bool()>& still_wanted) {
    std::uint64_t revision = 0;
    SceneSettings committed;
    {
        auto guard = store_.lock();
        Available& store = *ZV_TRY(open_for_write(guard));
        if (store.read_only) return std::unexpected(SceneStoreError::UnsupportedSchema);
        if (store.document.revision != expected_revision) return std::unexpected(SceneStoreError::RevisionConflict);

        SceneSettings next = store.document;
        ZV_TRY(edit(next));
        if (validate_scene_document(next) != SceneValidationStatus::Valid)
            return std::unexpected(SceneStoreError::Invalid);
        stamp_changed_scenes(next.scenes, store.document.scenes, now_ms(*clock_));
        // Serialised once, so the text measured is exactly the text written. A text of exactly
        // kSceneStoreMaxBytes is still accepted.
        const std::string text = serialize_scene_document(next);
        if (text.size() > kSceneStoreMaxBytes) return std::unexpected(SceneStoreError::Invalid);
        // Asked last, after every other check, to keep the gap between the answer and the write
        // small.
        if (!still_wanted()) return std::unexpected(SceneStoreError::WriteContextLost);
        ZV_TRY(write_scene_store_text(path_, text));
        committed = install_written(store, std::move(next));
        revision = committed.revision;
    }
    if (auto listen = slot_callback(listener_, "overlay scene listener")) listen(revision);
    return committed;
}

Json SceneRepository::notice() const {
    auto guard = store_.lock();
    if (const auto* down = std::get_if<Unavailable>(&*guard)) {
        // The same kind is sent for a newer file that could be shown read-only, in the switch
        // below; here there is no document at all.
        if (down->error == SceneStoreError::UnsupportedSchema) {
            return Json{{"kind", "lockedNewerSchema"}, {"folder", down->folder}};
        }
        return Json{{"kind", "lockedUnusable"},
                    {"reason", down->error == SceneStoreError::Invalid ? "invalidFile" : "unavailable"},
                    {"folder", down->folder}};
    }
    const SceneLoadReport& report = std::get<Available>(*guard).report;
    switch (report.kind) {
        // Becomes a JSON null, meaning there is nothing to tell the user.
        case SceneLoadReport::Kind::NoReport: return nullptr;
        // Covers an upgrade from any older schema as well as a cleaned current document, despite
        // the name.
        case SceneLoadReport::Kind::MigratedFromV1:
            return Json{{"kind", "migratedFromV1"}, {"backupFile", report.file}, {"folder", report.folder}};
        // `replaced` turns true after the first commit, when the store file no longer holds the
        // bad text and only the preserved copy does.
        case SceneLoadReport::Kind::RecoveredDefaults:
            return Json{{"kind", "recoveredDefaults"},
                        {"reason", report.reason == SceneRejectReason::NotJson ? "unreadable" : "invalid"},
                        {"preservedFile", report.file},
                        {"folder", report.folder},
                        {"replaced", report.replaced}};
        case SceneLoadReport::Kind::LockedNewerSchema:
            return Json{{"kind", "lockedNewerSchema"}, {"folder", report.folder}};
    }
    return nullptr;
}

}  // namespace zv::readout
