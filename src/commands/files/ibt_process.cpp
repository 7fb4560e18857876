/*
 * Runs telemetry processing on request, for one file or a batch, and reports on running
 * operations. The single file path goes through checks in a fixed order: extension, canonical
 * path, telemetry folder, then the watcher's lock. After that the file is inspected, registered to
 * get an id and run through the shared attempt runner, whose end decides the reply. The batch path
 * checks the sign-in, logs the ids and hands the work on.
 */
#include "commands/files/ibt_process.hpp"

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "ibt/found_file.hpp"
#include "files/processing_activity.hpp"
#include "ibt/registered_file.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "files/telemetry_folder.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/paths.hpp"
#include "files/processing_error.hpp"
#include "ibt/iracing_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace zv::commands {

namespace {

namespace fs = std::filesystem;

using core::log::logger;

constexpr std::string_view kAccessDenied = "Access denied: file must be in the iRacing telemetry directory";

}  // namespace

core::Json ibt_process_result_to_json(const ibt::IbtProcessingResult& result) {
    // Most fields are copied from the completion detail, so this reply and that detail agree on
    // names and values. Only the path and the sample count come straight from the result.
    const core::Json detail = ibt::processing_complete_detail(result);
    core::Json out = core::Json::object();
    out["filePath"] = files::path_text(result.path);
    for (const char* key : {"sessionId", "trackName", "carName", "lapsProcessed"}) out[key] = detail[key];
    out["totalSamples"] = static_cast<std::uint64_t>(result.sample_count);
    out["lapDetails"] = detail["lapDetails"];
    return out;
}

core::async::Task<CommandReply> process_ibt_file(storage::LocalDatabase database, IbtWatcherSlot& watcher,
                                                 std::string file_path) {
    if (!files::extension_equals_ignore_case(file_path, "ibt")) {
        co_return std::unexpected(std::string("Invalid file: must be an .ibt file"));
    }
    std::error_code ec;
    // Resolves links and ".." parts and fails when the file does not exist. The folder check below
    // needs this real location, since a path can start with the folder's name and still lead out
    // of it.
    const fs::path path = fs::canonical(file_path, ec);
    if (ec) co_return std::unexpected("Invalid file path: " + ec.message());

    std::optional<std::string> configured;
    {
        // Locked only to read the configured folder and released at the end of the block, before
        // the watcher's lock is tried.
        auto lock = co_await database.lock_async();
        auto settings = storage::load_ibt_settings(*lock);
        if (!settings) co_return std::unexpected(database_error_text(std::move(settings.error())));
        configured = std::move(settings->telemetry_path);
    }
    const auto folder = ibt::resolve_iracing_telemetry_dir(configured);
    // An unresolved telemetry folder and a file outside it get the same answer.
    if (!folder || !files::lies_inside_folder(path, *folder)) co_return std::unexpected(std::string(kAccessDenied));

    // Tried once, without waiting, so a busy watcher gives an immediate refusal. The lock is held
    // until this coroutine ends, because the steps below use the watcher's state by reference
    // throughout.
    auto held = watcher.lock.try_lock();
    if (!held) {
        // Unlike the plain text refusals above, this one carries a code, so a caller can recognise
        // it and try again later.
        co_return std::unexpected(core::command_error_to_json(core::make_command_error(
            "RESOURCE_BUSY", "IBT watcher is busy processing files. Please try again later.")));
    }
    ibt::IbtWatcherState& state = *watcher.state;
    const core::Clock& clock = state.clock_or_system();

    auto found = ibt::inspect_ibt_file_unindexed(path, clock);
    if (!found) co_return std::unexpected(std::move(found.error().message));
    std::string file_id;
    {
        // The database lock covers only the registration and is released before the long
        // processing begins. The id it yields is what the attempt uses to name the file.
        auto lock = co_await state.database.lock_async();
        auto registered = ibt::register_found_file(*lock, *found, clock);
        if (!registered) co_return std::unexpected(registered.error().text());
        file_id = std::move(registered->id);
    }

    logger<"commands::ibt">()->info("process_file_by_id: starting for file_id={}", file_id);
    files::ProcessingAttempt attempt = ibt::processing_attempt(state.database, state.registry, state.clock);
    attempt.file = files::RequestedFile{std::move(file_id)};
    // The canonical path was checked against the configured telemetry folder above.
    attempt.folder_check = files::FolderCheck::none;
    attempt.wait_for_writer =
        ibt::writer_wait(state.locked_file_wait, logger<"commands::ibt">(), core::log::Level::info);
    attempt.activity = state.activity;
    attempt.activity_source = files::ProcessingSource::iracing_manual;
    // A success counts for the watcher; a failure is this command's answer.
    attempt.progress = &state.progress;
    attempt.log = logger<"commands::ibt">();
    attempt.steps_named = "process_file_by_id";
    // Filled in by the job and read after the attempt ends. The job returns only a report to the
    // runner, so the full result or error has to be kept here for the reply. The job holds
    // references to this variable and to the state, so both must outlive the attempt; awaiting it
    // below ensures that.
    std::optional<ibt::IbtJobOutcome> outcome;
    attempt.job = [&state, &outcome](const files::AttemptFile& file,
                                     files::LapNoticeSender* laps) -> core::async::Task<files::JobReport> {
        ibt::IbtProcessingContext context{state.database, state.analysis};
        ibt::IbtProcessingRequest request{file.path, file.id, laps};
        outcome = co_await ibt::run_ibt_processing_job(std::move(context), std::move(request));
        co_return ibt::job_report(*outcome);
    };

    const files::AttemptResult result = co_await files::run_processing_attempt(std::move(attempt));
    // Checked first, because a refusal brings its own text and needs nothing from the job.
    if (result.end == files::AttemptEnd::refused) co_return std::unexpected(result.refusal);
    // The first dereference opens the optional, the second the successful result inside it.
    if (result.end == files::AttemptEnd::completed) co_return core::write_json(ibt_process_result_to_json(**outcome));
    const files::ProcessingError& error = outcome->error();
    // A parse error is answered in its own JSON form; other processing errors are answered with
    // their message alone.
    if (const auto parse = telemetry::as_parse_error(error)) {
        co_return std::unexpected(files::parse_error_command_json(*parse));
    }
    co_return std::unexpected(files::error_message(error));
}

CommandReply process_ibt_files(const ibt::IbtBatchServices& services, std::vector<std::string> file_ids) {
    // A missing sync service counts as not signed in, and nothing is started in either case.
    if (!services.sync || !services.sync->signed_in()) return std::unexpected(std::string(kProcessNotSignedIn));
    // Logged before the call below, which moves the ids away.
    logger<"commands::ibt">()->info("process_ibt_files called with {} file(s): {}", file_ids.size(), fmt::join(file_ids, ", "));
    return ibt::process_ibt_files(services, std::move(file_ids));
}

std::string get_operation_progress(const core::OperationRegistry& registry, std::string_view operation_id) {
    const core::OperationHandle operation = registry.get_operation(operation_id);
    // An unknown id is a normal answer here, not an error. Otherwise the text is made from a
    // snapshot, so it shows the progress at the moment of the call and a caller has to ask again
    // for later values.
    if (!operation) return std::string(kNullReply);
    return core::operation_progress_json_text(core::snapshot_operation_progress(*operation));
}

}  // namespace zv::commands
