/*
 * Runs one requested file through the shared attempt runner by filling in a
 * files::ProcessingAttempt with the LMU steps: admission against the telemetry folder, the wait
 * for a locked file, and a job that loads and then stores. The runner is given only a report made
 * from the job's result; the full result stays in a local that the job callback writes. Once the
 * runner returns, the way the attempt ended decides whether the caller gets a refusal, the stored
 * session's result or a failure text.
 */
#include "lmu/processing_run.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "files/file_events.hpp"
#include "files/locked_file.hpp"
#include "files/paths.hpp"
#include "files/processing_attempt.hpp"
#include "files/replies.hpp"
#include "files/telemetry_folder.hpp"
#include "storage/recordings/file_settings.hpp"
#include "telemetry/parse_error.hpp"

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;
using RunOutcome = std::expected<LmuProcessResult, std::string>;

using core::log::logger;

// A telemetry file inside the telemetry folder. Only this check uses the
// canonical form; everything after it uses the path as stored.
core::async::Task<std::expected<void, std::string>> admit_requested_file(const LmuFileServices& services,
                                                                         fs::path path) {
    if (!files::extension_equals_ignore_case(path, "duckdb")) {
        co_return std::unexpected(std::string("Invalid file: must be a .duckdb file"));
    }
    // Resolving needs the file to exist, so a missing file is refused here. It also follows links
    // and "..", so the folder check below judges where the path really leads.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) co_return std::unexpected("Invalid file path: " + ec.message());

    // Declared outside the block so that the database lock is released before the paths are
    // compared.
    std::optional<fs::path> folder;
    {
        auto lock = co_await services.job.database.lock_async();
        auto settings = storage::load_lmu_settings(*lock, services.clock());
        if (!settings) {
            co_return std::unexpected(
                core::command_error_to_json(files::database_command_error(std::move(settings.error()))));
        }
        folder = services.folder_sources ? resolve_lmu_telemetry_dir(settings->telemetry_path, *services.folder_sources)
                                         : resolve_lmu_telemetry_dir(settings->telemetry_path);
    }

    // An unknown folder refuses the file as well; testing it first also keeps the dereference
    // valid.
    if (!folder || !files::lies_inside_folder(canonical, *folder)) {
        co_return std::unexpected(std::string("Access denied: file must be in the LMU telemetry directory"));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

core::async::Task<RunOutcome> run_lmu_file_processing(std::string file_id, files::EventEmitter app,
                                                   LmuFileServices services) {
    logger<"lmu::processing">()->info("process_lmu_file: starting for file_id={}", file_id);

    files::ProcessingAttempt attempt = lmu_processing_attempt(services, std::move(app));
    attempt.file = files::RequestedFile{std::move(file_id)};
    // The folder rule is the configured telemetry folder's, checked on admission.
    attempt.folder_check = files::FolderCheck::none;
    // The callbacks hold references to `services` and `outcome`, which live in this coroutine's
    // frame. That holds because the attempt is awaited to its end below.
    attempt.admit = [&services](const files::AttemptFile& file) { return admit_requested_file(services, file.path); };
    attempt.wait_for_writer = [&services](const fs::path& path) -> core::async::Task<std::expected<void, std::string>> {
        if (co_await wait_for_lmu_file(path, services.locked_file_wait)) co_return std::expected<void, std::string>{};
        co_return std::unexpected(fmt::format(
            "LMU file {} is still locked after {} attempts ({}s). Sim may still be recording.", files::path_text(path),
            files::kLockedFileAttempts,
            std::chrono::duration_cast<std::chrono::seconds>(files::kLockedFileRetryDelay * files::kLockedFileAttempts)
                .count()));
    };
    attempt.activity_source = files::ProcessingSource::lmu_manual;
    attempt.log = logger<"lmu::processing">();
    // The job sends its lap notices once the session is stored.
    std::optional<LmuJobOutcome> outcome;
    // A load failure goes into `outcome` just like a job failure, so one report function and one
    // error path serve both.
    attempt.job = [&services, &outcome](const files::AttemptFile& file,
                                        files::LapNoticeSender* laps) -> core::async::Task<files::JobReport> {
        const fs::path path = file.path;
        auto parsed = co_await load_lmu_file(services.job, path);
        if (parsed) {
            outcome = co_await run_lmu_processing_job(services.job, std::move(*parsed), file.id, laps);
        } else {
            outcome = std::unexpected(std::move(parsed.error()));
        }
        co_return lmu_job_report(*outcome);
    };

    const files::AttemptResult result = co_await files::run_processing_attempt(std::move(attempt));
    // A refused attempt may never have reached the job, so this must be tested before `outcome` is
    // dereferenced. The two lines after it rely on the job having filled it.
    if (result.end == files::AttemptEnd::refused) co_return std::unexpected(result.refusal);
    if (result.end == files::AttemptEnd::completed) co_return std::move(**outcome);
    const LmuParseError& error = outcome->error();
    co_return std::unexpected(
        files::failed_attempt_answer(result, telemetry::as_parse_error(error), error_message(error)));
}

}  // namespace zv::lmu
