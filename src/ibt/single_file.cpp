/*
 * Runs one picked file through the shared processing attempt and turns the way it ended into the
 * job's result or a single error text. The job callback leaves its full result in outcome, while
 * the attempt itself receives only a report made from it. Once the attempt is over, outcome is
 * read back according to its end.
 */
#include "ibt/single_file.hpp"

#include "core/log_fmt.hpp"
#include "files/processing_attempt.hpp"
#include "files/processing_error.hpp"
#include "ibt/registered_file.hpp"

#include <optional>
#include <utility>

namespace zv::ibt {

using core::log::logger;

core::async::Task<std::expected<IbtProcessingResult, std::string>> process_single_ibt_file(
    FileProcessingServices services, std::string file_id, files::EventEmitter app) {
    logger<"ibt::single_file">()->info("process_single_ibt_file: starting for file_id={}", file_id);

    files::ProcessingAttempt attempt = processing_attempt(services.database, services.registry, services.clock);
    attempt.file = files::RequestedFile{file_id};
    attempt.events = std::move(app);
    attempt.wait_for_writer =
        writer_wait(services.locked_file_wait, logger<"ibt::single_file">(), core::log::Level::warn);
    attempt.log = logger<"ibt::single_file">();
    attempt.steps_named = "process_single_ibt_file";
    std::optional<IbtJobOutcome> outcome;
    // The callback holds references to services and outcome, which live in this coroutine's frame.
    // It must therefore finish before this coroutine does.
    attempt.job = [&services, &outcome](const files::AttemptFile& file,
                                        files::LapNoticeSender* laps) -> core::async::Task<files::JobReport> {
        IbtProcessingContext context{services.database, services.analysis};
        IbtProcessingRequest request{file.path, file.id, laps};
        outcome = co_await run_ibt_processing_job(std::move(context), std::move(request));
        if (*outcome) {
            logger<"ibt::single_file">()->info("process_single_ibt_file: completed successfully - {} laps",
                                               (*outcome)->laps_stored);
        } else {
            logger<"ibt::single_file">()->warn("process_single_ibt_file: processing failed for {}: {}", file.path,
                                               error_message(outcome->error()));
        }
        co_return job_report(*outcome);
    };

    const files::AttemptResult result = co_await files::run_processing_attempt(std::move(attempt));
    // Tested first because a refused attempt may end without the job having filled outcome; the
    // answer then comes from the attempt alone.
    if (result.end == files::AttemptEnd::refused) co_return std::unexpected(result.refusal);
    if (result.end == files::AttemptEnd::completed) co_return std::move(**outcome);
    // Any end other than refused or completed must mean that the job ran and left an error in
    // outcome, as it is read here directly.
    const files::ProcessingError& error = outcome->error();
    co_return std::unexpected(
        files::failed_attempt_answer(result, telemetry::as_parse_error(error), error_message(error)));
}

}  // namespace zv::ibt
