/*
 * Takes one .ibt file from analysis to stored database sessions, as a coroutine that waits on each
 * step in turn. The analysis yields session groups, which are assembled into sessions, prepared as
 * batches, stamped with the source digest, checked as a whole for replay conflicts and then stored
 * one at a time. Batch i is paired with analysis group i by position, so nothing in between may
 * reorder or drop entries. A failure in any step but the lookup of the earlier session ends the
 * job with a ProcessingError, and the two small converters turn storage and preparation errors
 * into that type.
 */
#include "ibt/processing_job.hpp"

#include "core/async_impl.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "files/file_events.hpp"
#include "files/lap_limits.hpp"
#include "files/processing_error.hpp"
#include "files/session_store.hpp"
#include "ibt/assembly_step.hpp"
#include "ibt/store_step.hpp"
#include "storage/time_text.hpp"

namespace zv::ibt {
namespace {

using JobOutcome = std::expected<IbtProcessingResult, files::ProcessingError>;

using core::log::logger;

// An oversized lap keeps its own error kind, so a caller can tell it from a database failure; the
// rest is reduced to its text.
files::ProcessingError from_session_error(const storage::ProcessedSessionError& error) {
    if (auto big = files::lap_too_large(error)) return std::move(*big);
    return files::DatabaseFailed{error.text()};
}

files::ProcessingError from_preparation_error(const files::PreparationError& error) {
    if (const auto* failed = std::get_if<files::PreparationTaskFailed>(&error)) {
        return files::DatabaseFailed{"processed-session preparation task failed: " + failed->description};
    }
    // std::get throws if the variant holds another alternative, so a new kind of PreparationError
    // needs its own branch above.
    return from_session_error(std::get<storage::ProcessedSessionError>(error));
}

constexpr files::SessionStoreSetup kIbtStore{"ibt_store_session_batch", "ibt_persist_derived_intelligence", "iRacing",
                                             files::StintReports::every_stint};

}  // namespace

// Both parameters are taken by value because the coroutine outlives the call: its frame keeps them
// across every co_await. What they point at, the clock and the notice sender, must live until the
// job ends.
core::async::Task<JobOutcome> run_ibt_processing_job(IbtProcessingContext context, IbtProcessingRequest request) {
    core::log::event(logger<"ibt::processing">(), core::log::Level::info, fmt::format("Processing IBT file: {}", request.path.string()));
    const core::Clock& clock = context.analysis.clock != nullptr ? *context.analysis.clock : storage::system_clock();

    IbtAnalysisRequest analysis_request{request.path, false, request.file_id};
    // The outline goes to the job's own database unless the caller chose another.
    if (!context.analysis.database) context.analysis.database = context.database;
    // The file's digests are still being taken while the laps are analysed
    // and prepared; they are waited for only before the first store.
    auto analysed = co_await begin_ibt_analysis(context.analysis, analysis_request);
    if (!analysed) co_return JobOutcome(std::unexpect, std::move(analysed.error()));
    IbtAnalysis analysis = std::move(*analysed);

    // Assembly. The row's earlier session is only a link: a failed read of it leaves it out.
    auto previous =
        co_await files::stored_file_session(context.database, core::SimulatorKind::iracing, request.file_id);
    std::vector<telemetry::ProcessedSession> sessions =
        assemble_ibt_sessions(analysis.groups, request.file_id, previous ? *previous : std::nullopt);

    // Store: every session prepared, the whole file checked, then each session stored.
    auto prepared = co_await files::prepare_sessions(context.analysis.blocking, std::move(sessions));
    // A source that changed under the copy is refused before anything found
    // in it, and nothing of it is stored.
    auto digest = co_await settle_ibt_source(context.analysis.blocking, analysis.source);
    // The digest result is looked at before the preparation result, although preparation finished
    // first: if both failed, the caller hears about the changed source.
    if (!digest) co_return JobOutcome(std::unexpect, std::move(digest.error()));
    if (!prepared) co_return JobOutcome(std::unexpect, from_preparation_error(prepared.error()));
    std::vector<storage::PreparedSession> batches = std::move(*prepared);
    // The digest was not known when the batches were prepared, and each batch holds lap chronology
    // in two places, the session's laps and the prepared laps. Both are stamped here, before the
    // conflict check and the store read them.
    for (storage::PreparedSession& batch : batches) {
        for (telemetry::ProcessedLap& lap : batch.session.laps) stamp_source_digest(lap.facts.chronology, *digest);
        for (storage::PreparedLap& lap : batch.laps) stamp_source_digest(lap.lap_facts.chronology, *digest);
    }
    for (files::RecordedLap& lap : analysis.valid_laps) stamp_source_digest(lap.chronology, *digest);
    auto checked = co_await check_replay_conflicts(context.database, batches);
    if (!checked) co_return JobOutcome(std::unexpect, std::move(checked.error()));

    IbtProcessingResult result;
    result.path = request.path;
    std::optional<std::string> first_session;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // Must stay in step with batches[i]: the corners and stints stored below come from this
        // group.
        const IbtSessionGroup& group = analysis.groups[i];
        // The file row becomes ready with the last session.
        if (i + 1 == batches.size() && request.file_id) {
            // With three sessions only i = 2 carries the reference, and first_session then holds
            // the id stored at i = 0. With a single session first_session is still empty at this
            // point.
            batches[i].session.file_ref =
                telemetry::TelemetryFileRef{core::SimulatorKind::iracing, *request.file_id,
                                            static_cast<std::uint32_t>(analysis.valid_lap_count), first_session};
        }
        const files::DerivedRows derived{group.session_corners, group.stints, group.stint_summaries};
        // The batch is moved away here, so nothing after this call may read batches[i]. An error
        // on a later session returns at once, without undoing the sessions stored or the notices
        // sent in earlier rounds.
        auto stored = co_await files::store_session(context.database, std::move(batches[i]), derived, clock,
                                                    kIbtStore, logger<"ibt::processing">());
        if (!stored) co_return JobOutcome(std::unexpect, from_session_error(stored.error()));
        if (!first_session) first_session = *stored;
        for (const files::RecordedLap& lap : analysis.valid_laps) {
            // Notices go out only after the lap's own session is stored. A valid lap whose session
            // number matches no group is neither counted nor announced.
            if (lap.session_number != group.session_number) continue;
            ++result.laps_stored;
            files::send_lap_notice(request.laps, lap.lap_number, lap.lap_time_ms, lap.valid);
        }
    }

    result.session_facts = std::move(analysis.session_facts);
    // Empty when the file gave no session to store.
    result.session_id = first_session.value_or("");
    result.sample_count = analysis.sample_count;
    result.detected_laps = std::move(analysis.detected_laps);
    core::log::event(logger<"ibt::processing">(), core::log::Level::info,
                     fmt::format("Processed IBT file: {} laps, {} samples from {}", result.laps_stored,
                                 result.sample_count, result.session_facts.track_name));
    co_return result;
}

}  // namespace zv::ibt
