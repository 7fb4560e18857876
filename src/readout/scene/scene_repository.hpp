#pragma once

// The overlay scene repository: loads `overlay-scenes.json` once at start-up
// (upgrading, backing up or setting aside what it finds), holds the current
// document, commits lists of scene actions by writing the whole document,
// keeps named copies before destructive changes, and publishes each committed
// document to readers that never wait for a file write.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "readout/scene/scene_actions.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/scene_migrations.hpp"
#include "readout/scene/scene_store_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zv::readout {

// What the load found, for the front end's notice.
struct SceneLoadReport {
    enum class Kind : std::uint8_t { NoReport, MigratedFromV1, RecoveredDefaults, LockedNewerSchema };
    Kind kind = Kind::NoReport;
    // MigratedFromV1: the backup; RecoveredDefaults: the preserved copy.
    std::string file;
    std::string folder;
    // RecoveredDefaults: NotJson or Unusable, and whether a commit has since replaced the file.
    SceneRejectReason reason = SceneRejectReason::NotJson;
    bool replaced = false;
};

// Logs "overlay scene store locked by a newer schema" once per process.
void log_newer_schema_lock(bool shown);

using SceneDocumentHandle = std::shared_ptr<const SceneSettings>;

// The published snapshot under the lock "overlay scene settings", with the
// publication copy beside it. Readers hold the lock only to copy a handle.
// A poisoned lock is recovered and logged: its value is replaced whole, so a
// panic under it cannot leave it half changed.
class PublishedScenes {
public:
    using Withdraw = std::function<void()>;

    explicit PublishedScenes(std::variant<SceneDocumentHandle, SceneStoreError> initial);

    std::expected<SceneDocumentHandle, SceneStoreError> snapshot() const;
    // Replaces the snapshot; when the content (revisions and times aside)
    // differs from the last published, `withdraw` then runs under the lock.
    void publish(const SceneSettings& document, const Withdraw& withdraw);
    std::optional<SceneSettings> publication_copy() const;

private:
    struct State {
        std::variant<SceneDocumentHandle, SceneStoreError> snapshot;
        std::optional<SceneSettings> copy;
    };
    core::async::Mutex<State>::Guard lock() const;

    mutable core::async::Mutex<State> state_;
};

class SceneRepository {
public:
    using LmuAvailable = std::function<bool()>;
    using Listener = std::function<void(std::uint64_t revision)>;
    using Revoker = std::function<void(const SceneSettings& before, const SceneSettings& after)>;

    // Never fails as a whole: every failure leaves an unavailable store.
    static std::shared_ptr<SceneRepository> load(const std::filesystem::path& data_folder, LmuAvailable lmu_available,
                                                 std::shared_ptr<const core::Clock> clock);

    // The current document, shared and immutable, or the load error of an unavailable store.
    std::expected<SceneDocumentHandle, SceneStoreError> scene_document_snapshot() const;

    // Applies the list to a copy of the current document, writes it, and only
    // then makes it current and publishes it. Returns an owned copy.
    std::expected<SceneSettings, SceneStoreError> commit_scene_actions(std::uint64_t expected_revision,
                                                                       std::span<const SceneAction> actions);

    // Writes the document `edit` makes of a copy of the current one, when
    // its revision is `expected_revision`: the edited document must pass the
    // whole-document validation, and `still_wanted` is asked right before the
    // file is replaced (false: WriteContextLost, nothing written). Published
    // and announced as every commit is.
    using DocumentEdit = std::function<std::expected<void, SceneStoreError>(SceneSettings&)>;
    std::expected<SceneSettings, SceneStoreError> commit_scene_edit(std::uint64_t expected_revision,
                                                                    const DocumentEdit& edit,
                                                                    const std::function<bool()>& still_wanted);

    // The front end's notice: null, or the object of the load report or of an unavailable store.
    core::Json notice() const;

    // The document last published, with every revision and time set to 0.
    std::optional<SceneSettings> publication_copy() const;

    // Whether Le Mans Ultimate scenes may change now, as a commit asks it.
    bool lmu_supported() const { return lmu_available_ && lmu_available_(); }

    void set_listener(Listener listener);
    void set_revoker(Revoker revoker);

    // What the proposals built on the published content; withdrawn when a commit changes the content.
    void set_withdrawal(PublishedScenes::Withdraw withdraw);

private:
    struct Available {
        SceneSettings document;
        bool read_only = false;
        SceneLoadReport report;
    };
    struct Unavailable {
        SceneStoreError error = SceneStoreError::Io;
        std::string folder;
    };
    using Store = std::variant<Available, Unavailable>;

    SceneRepository(std::filesystem::path path, Store store, LmuAvailable lmu_available,
                    std::shared_ptr<const core::Clock> clock);

    // With the store locked: the document a write starts from, or why the store takes no writes.
    std::expected<Available*, SceneStoreError> open_for_write(core::async::Mutex<Store>::Guard& guard) const;
    // With the store locked, once the file holds `next`: makes it current,
    // publishes it and calls the revoker. Returns the installed document.
    SceneSettings install_written(Available& store, SceneSettings next);

    std::filesystem::path path_;
    mutable core::async::Mutex<Store> store_;
    PublishedScenes published_;
    LmuAvailable lmu_available_;
    std::shared_ptr<const core::Clock> clock_;
    core::async::Mutex<Listener> listener_;
    core::async::Mutex<Revoker> revoker_;
    core::async::Mutex<PublishedScenes::Withdraw> withdrawal_;
};

// The publication copy of a document: every scene's revision and time, and the document's revision, 0.
SceneSettings copy_scene_list(const SceneSettings& document);

// Sets updatedAtMs to `now_ms` on every scene of `after` that has no equal scene of the same id in `before`.
void stamp_changed_scenes(std::vector<Scene>& after, const std::vector<Scene>& before, std::uint64_t now_ms);

// Whether the action concerns a Le Mans Ultimate scene of `scenes`.
bool action_touches_lmu_scene(const SceneAction& action, const std::vector<Scene>& scenes);

}  // namespace zv::readout
