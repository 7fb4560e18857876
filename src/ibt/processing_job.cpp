#include "ibt/processing_job.hpp"
#include "files/stint_report.hpp"

#include "core/async_impl.hpp"
#include "storage/lock_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "storage/batch_store.hpp"
#include "storage/file_rows.hpp"
#include "storage/session_identity.hpp"
#include "storage/session_preparation.hpp"
#include "storage/time_text.hpp"
#include "files/file_events.hpp"
#include "files/lap_limits.hpp"
#include "files/processing_error.hpp"

namespace zv::ibt {
namespace {

using JobOutcome = std::expected<IbtProcessingResult, files::ProcessingError>;

using core::log::logger;

files::ProcessingError from_session_error(const storage::ProcessedSessionError& error) {
    if (const auto* big = std::get_if<storage::LapTooLarge>(&error.detail)) {
        return telemetry::LapTooLarge{big->lap, big->field, big->actual, big->limit};
    }
    return files::DatabaseFailed{error.text()};
}

}  // namespace

core::async::Task<JobOutcome> run_ibt_processing_job(IbtProcessingContext context, IbtProcessingRequest request) {
    core::log::event(logger<"ibt::processing">(), core::log::Level::info, fmt::format("Processing IBT file: {}", request.path.string()));
    const core::Clock& clock = context.analysis.clock != nullptr ? *context.analysis.clock : storage::system_clock();

    IbtAnalysisRequest analysis_request{request.path, false, request.file_id};
    // The outline goes to the job's own database unless the caller chose another.
    if (!context.analysis.database) context.analysis.database = context.database;
    auto analysed = co_await analyse_ibt_laps(context.analysis, analysis_request);
    if (!analysed) co_return JobOutcome(std::unexpect, std::move(analysed.error()));
    IbtAnalysis analysis = std::move(*analysed);

    std::optional<std::string> earlier_session;
    if (request.file_id) {
        auto lock = co_await context.database.lock_async();
        auto found = storage::file_session_id(*lock, core::SimulatorKind::iracing, *request.file_id);
        if (found) earlier_session = std::move(*found);
    }
    for (std::size_t i = 0; i < analysis.groups.size(); ++i) {
        telemetry::ProcessedSession& session = analysis.groups[i].session;
        session.source_file_id = request.file_id;
        if (i == 0) session.previous_session_id = earlier_session;
    }

    std::vector<telemetry::ProcessedSession> sessions;
    for (IbtSessionGroup& group : analysis.groups) sessions.push_back(std::move(group.session));
    using Prepared = std::expected<std::vector<storage::PreparedSession>, storage::ProcessedSessionError>;
    std::optional<Prepared> prepared;
    // The laps are prepared on this blocking thread with helpers on the same pool.
    auto prepare_job = [sessions = std::move(sessions), helpers = context.analysis.blocking]() mutable -> Prepared {
        std::vector<storage::PreparedSession> out;
        for (telemetry::ProcessedSession& session : sessions) {
            auto one = storage::prepare_processed_session(std::move(session), helpers);
            if (!one) return std::unexpected(std::move(one.error()));
            out.push_back(std::move(*one));
        }
        return out;
    };
    try {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        prepared = co_await core::async::run_blocking(context.analysis.blocking, std::move(prepare_job));
    } catch (...) {
        co_return JobOutcome(std::unexpect,
                          files::DatabaseFailed{"processed-session preparation task failed: " +
                                         core::async::describe_exception(std::current_exception())});
    }
    if (!*prepared) co_return JobOutcome(std::unexpect, from_session_error((*prepared).error()));
    std::vector<storage::PreparedSession> batches = std::move(**prepared);

    // Dry run: a replay conflict anywhere in the file refuses the whole file
    // before any session of it is stored. Always rolled back.
    {
        auto lock = co_await context.database.lock_async();
        auto transaction = storage::Transaction::begin(*lock, storage::Transaction::Mode::immediate);
        if (!transaction) co_return JobOutcome(std::unexpect, files::DatabaseFailed{transaction.error().text()});
        std::optional<storage::ProcessedSessionError> conflict;
        for (const storage::PreparedSession& batch : batches) {
            if (batch.session.legacy_check_keys.empty()) continue;
            auto sid = storage::resolve_batch_session(*lock, batch.session);
            if (!sid) {
                conflict = std::move(sid.error());
                break;
            }
            if (auto checked = storage::check_legacy_lap_keys(*lock, batch.session.legacy_check_keys, *sid);
                !checked) {
                conflict = std::move(checked.error());
                break;
            }
        }
        (void)transaction->rollback();
        if (conflict) co_return JobOutcome(std::unexpect, files::DatabaseFailed{conflict->text()});
    }

    IbtProcessingResult result;
    result.path = request.path;
    storage::BatchStoreOptions options;
    options.clock = &clock;
    std::optional<std::string> first_session;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const IbtSessionGroup& group = analysis.groups[i];
        if (i + 1 == batches.size() && request.file_id) {
            batches[i].session.file_ref =
                telemetry::TelemetryFileRef{core::SimulatorKind::iracing, *request.file_id,
                                            static_cast<std::uint32_t>(analysis.valid_lap_count), first_session};
        }
        std::string session_id;
        {
            auto lock = co_await context.database.lock_async();
            storage::DbHoldGuard hold("ibt_store_session_batch");
            auto stored = storage::store_session_batch(*lock, std::move(batches[i]), options);
            if (!stored) co_return JobOutcome(std::unexpect, from_session_error(stored.error()));
            session_id = std::move(stored->session_id);
        }
        if (!first_session) first_session = session_id;
        {
            auto lock = co_await context.database.lock_async();
            storage::DbHoldGuard hold("ibt_persist_derived_intelligence");
            if (auto derived = files::store_derived_rows(*lock, session_id, group.session_corners, group.stints,
                                                         group.stint_summaries, files::StintReports::every_stint,
                                                         clock); !derived) {
                core::log::event(
                    logger<"ibt::processing">(), core::log::Level::error,
                    fmt::format("iRacing derived intelligence not stored; the session is kept: {}",
                                error_message(files::DerivedIntelligenceFailed{derived.error()})));
            }
        }
        for (const files::RecordedLap& lap : analysis.valid_laps) {
            if (lap.session_number != group.session_number) continue;
            ++result.laps_stored;
            if (request.laps != nullptr) {
                request.laps->send(files::LapNotice{static_cast<std::uint32_t>(std::max(lap.lap_number, 0)),
                                             lap.lap_time_ms, lap.valid});
            }
        }
    }

    result.session_facts = std::move(analysis.session_facts);
    result.session_id = first_session.value_or("");
    result.sample_count = analysis.sample_count;
    result.detected_laps = std::move(analysis.detected_laps);
    core::log::event(logger<"ibt::processing">(), core::log::Level::info,
                     fmt::format("Processed IBT file: {} laps, {} samples from {}", result.laps_stored,
                                 result.sample_count, result.session_facts.track_name));
    co_return result;
}

}  // namespace zv::ibt
