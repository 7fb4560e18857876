/*
 * Reads the arguments of the scene commands and carries out the overlay commands, each of which
 * checks the calling window before anything else. Scene commands are coroutines that pack their
 * work into a job and run it on the blocking pool, where the store is read or committed; the
 * runtime commands call the service directly and return at once. A scene change passes through
 * both halves: its switch value is worked out first, then the commit runs, then the service is
 * armed or hidden from within the same job.
 */
#include "overlays/controller/host.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"

#include <exception>
#include <utility>

namespace zv::overlays {

namespace {

using core::Json;
using core::async::Task;
using ipc::Reply;

Json permission_denied() { return overlay_refusal_to_value(OverlayRefusal::PermissionDenied); }

Json document_json(const readout::SceneSettings& document) { return Json::parse(readout::serialize_scene_document(document)); }

std::expected<std::uint64_t, Json> expected_revision(const ipc::Invocation& inv) {
    return ipc::json_arg<std::uint64_t>(inv, "expectedRevision");
}

// Runs the store work on the blocking pool; a job that throws fails the
// command with its text.
template <class Job>
Task<Reply> on_store(Job job) {
    auto blocking = core::async::Runtime::shared().blocking_executor();
    auto run = [job = std::move(job)]() mutable -> Reply {
        // Both handlers turn an exception into an ordinary rejection, so the awaiting command
        // still gets a Reply to answer with.
        try {
            return job();
        } catch (const std::exception& failure) {
            return std::unexpected(Json(std::string(failure.what())));
        } catch (...) {
            return std::unexpected(Json("scene store job failed"));
        }
    };
    co_return co_await core::async::run_blocking(std::move(blocking), std::move(run));
}

}  // namespace

std::expected<SceneChange, Json> read_scene_change(const ipc::Invocation& inv) {
    SceneChange change;
    // Read before the action, so a call with both arguments wrong is rejected for its revision.
    change.expected_revision = ZV_TRY(expected_revision(inv));
    change.actions.push_back(ZV_TRY(ipc::record_arg(inv, "action", readout::read_scene_action)));
    return change;
}

std::expected<SceneChange, Json> read_scene_changes(const ipc::Invocation& inv) {
    SceneChange change;
    change.expected_revision = ZV_TRY(expected_revision(inv));
    const auto it = inv.args.find("actions");
    if (it == inv.args.end()) return std::unexpected(ipc::invalid_argument(inv.command, "actions", "missing required key"));
    if (!it->is_array()) return std::unexpected(ipc::invalid_argument(inv.command, "actions", "expected an array"));
    // An empty list or one of 41 elements still reads successfully, with the flag set and no
    // action parsed. change_overlay_scenes then refuses it as the store's Invalid, so the caller
    // sees a {store} rejection and not an argument error.
    if (it->empty() || it->size() > kMaxSceneActions) {
        change.out_of_bounds = true;
        return change;
    }
    for (const Json& element : *it) {
        auto action = readout::read_scene_action(element);
        // The first unreadable element rejects the whole call, so a partly read list never reaches
        // the store.
        if (!action) return std::unexpected(ipc::invalid_argument(inv.command, "actions", action.error().message));
        change.actions.push_back(std::move(*action));
    }
    return change;
}

Json scene_store_rejection(readout::SceneStoreError error) { return Json{{"store", std::string(readout::scene_store_error_code(error))}}; }

std::optional<bool> overlays_switch_of(std::span<const readout::SceneAction> actions) {
    std::optional<bool> enabled;
    for (const readout::SceneAction& action : actions) {
        // Later entries overwrite earlier ones: a list that switches on and then off gives false.
        // Without any SetEnabled the result stays empty, which differs from false.
        if (const auto* set = std::get_if<readout::scene_action::SetEnabled>(&action)) enabled = set->enabled;
    }
    return enabled;
}

// The parameters are taken by value because a coroutine may still be suspended after its caller's
// own variables are gone.
Task<Reply> get_overlay_scenes(std::shared_ptr<readout::SceneRepository> scenes, std::string window) {
    if (window != kMainWindowLabel) co_return std::unexpected(permission_denied());
    // Named before the co_await: g++ 12 destroys a temporary argument of a
    // coroutine call inside a co_await twice.
    auto job = [scenes = std::move(scenes)]() -> Reply {
        auto document = scenes->scene_document_snapshot();
        if (!document) return std::unexpected(scene_store_rejection(document.error()));
        return document_json(**document);
    };
    co_return co_await on_store(std::move(job));
}

Task<Reply> change_overlay_scenes(std::shared_ptr<readout::SceneRepository> scenes, std::shared_ptr<OverlayService> service,
                                  std::string window, SceneChange change) {
    if (window != kMainWindowLabel) co_return std::unexpected(permission_denied());
    if (change.out_of_bounds) co_return std::unexpected(scene_store_rejection(readout::SceneStoreError::Invalid));
    // Worked out here because `change` is moved into the job just below and is empty of actions
    // afterwards.
    const std::optional<bool> enabled = overlays_switch_of(change.actions);
    // The job owns the store, the service and the change, so all three last until the pool has
    // finished with them.
    auto job = [scenes = std::move(scenes), service = std::move(service), change = std::move(change),
                enabled]() -> Reply {
        auto committed = scenes->commit_scene_actions(change.expected_revision, change.actions);
        // A refused or failed commit leaves the stored switch as it was, and the overlays with it.
        if (!committed) return std::unexpected(scene_store_rejection(committed.error()));
        // Runs on the pool thread, after the commit and before the reply, so the switch has been
        // applied by the time the caller receives the new document.
        apply_overlays_switch(service.get(), enabled);
        return document_json(*committed);
    };
    co_return co_await on_store(std::move(job));
}

Task<Reply> get_overlay_scenes_notice(std::shared_ptr<readout::SceneRepository> scenes, std::string window) {
    if (window != kMainWindowLabel) co_return std::unexpected(permission_denied());
    auto job = [scenes = std::move(scenes)]() -> Reply { return scenes->notice(); };
    co_return co_await on_store(std::move(job));
}

// The order of the checks decides which refusal is given: with the overlays disabled in the
// document and no service running, the answer is configurationDisabled, not unsupportedPlatform.
Reply arm_divuved_overlays(const readout::SceneRepository& scenes, OverlayService* service, std::string_view window) {
    if (window != kMainWindowLabel) return std::unexpected(permission_denied());
    const auto document = scenes.scene_document_snapshot();
    // The store's own error is dropped here; this command answers with plain refusal names, not
    // the {store} object of the scene commands.
    if (!document) return std::unexpected(overlay_refusal_to_value(OverlayRefusal::Unavailable));
    if (!(*document)->enabled) return std::unexpected(overlay_refusal_to_value(OverlayRefusal::ConfigurationDisabled));
    if (!service) return std::unexpected(overlay_refusal_to_value(OverlayRefusal::UnsupportedPlatform));
    // Any outcome other than Refused counts as success and answers null.
    if (service->controller().arm() == ArmOutcome::Refused) {
        return std::unexpected(overlay_refusal_to_value(OverlayRefusal::Unavailable));
    }
    return Json(nullptr);
}

Reply hide_divuved_overlays(OverlayService* service, std::string_view window, const Caller& caller) {
    if (window != kMainWindowLabel) return std::unexpected(permission_denied());
    hide_overlays(service, caller);
    return Json(nullptr);
}

Reply reset_overlay_perf(OverlayService* service, std::string_view window) {
    if (window != kMainWindowLabel) return std::unexpected(permission_denied());
    // Without a service there are no counters to zero, and the command still succeeds.
    if (service) service->perf().reset();
    return Json(nullptr);
}

// `now_ms` is used only when no service runs, to stamp the default status; a running controller
// supplies its whole status itself.
Reply get_overlay_runtime_status(OverlayService* service, std::string_view window, std::uint64_t now_ms) {
    if (window != kMainWindowLabel) return std::unexpected(permission_denied());
    const OverlayRuntimeStatus status =
        service ? service->controller().runtime_status() : default_overlay_runtime_status(now_ms);
    return overlay_runtime_status_json(status);
}

}  // namespace zv::overlays
