/*
 * Drives one telemetry file through a single attempt, as a chain of coroutine steps on one Attempt
 * object. The steps fill in the file's id, name and path as they learn them, and a step that
 * returns false has already dealt with its refusal, so run() just ends. Small helpers hide which
 * simulator's table is used. The database lock is taken anew for a step and let go before the job
 * runs, while the file claim is held from lookup to outcome. A failed job passes through
 * record_failed_attempt, which decides between another turn in the queue and a final status.
 */
#include "files/processing_attempt.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"
#include "files/locked_file.hpp"
#include "files/paths.hpp"
#include "files/replies.hpp"
#include "files/telemetry_folder.hpp"

namespace zv::files {

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using storage::TelemetryFileStatus;

// Stored as the row's error text when a watcher's file is refused; a command gets a differently
// worded answer instead.
constexpr std::string_view kOutsideFolderMessage = "The file resolves outside the telemetry folder and was not read";

// How the lines and answers of each simulator name its files.
std::string_view file_noun(core::SimulatorKind simulator) {
    return simulator == core::SimulatorKind::lmu ? "LMU file" : "File";
}

std::string_view status_update_failed(core::SimulatorKind simulator) {
    return simulator == core::SimulatorKind::lmu ? "Failed to mark LMU file as processing: "
                                                 : "Failed to update file status to processing: ";
}

// The outcome recorder names an LMU file as such, an .ibt file by its id alone.
std::string outcome_subject(core::SimulatorKind simulator, std::string_view file_id) {
    return simulator == core::SimulatorKind::lmu ? fmt::format("LMU file {}", file_id) : std::string(file_id);
}

// ---- the two tables, one step each -------------------------------------------------------

storage::Result<std::optional<storage::TelemetryFileRecord>> widen(auto found) {
    // Keeps three results apart: a failed lookup stays an error, a missing row becomes an empty
    // optional, and a found row is moved into the record type shared by both simulators.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<storage::TelemetryFileRecord>();
    return std::optional<storage::TelemetryFileRecord>(std::move(**found));
}

storage::Result<std::optional<storage::TelemetryFileRecord>> row_by_path(storage::Connection& connection,
                                                                         core::SimulatorKind simulator,
                                                                         const std::string& path) {
    if (simulator == core::SimulatorKind::lmu) return widen(storage::get_lmu_file_by_path(connection, path));
    return widen(storage::get_ibt_file_by_path(connection, path));
}

storage::Result<std::optional<storage::TelemetryFileRecord>> row_by_id(storage::Connection& connection,
                                                                       core::SimulatorKind simulator,
                                                                       const std::string& id) {
    if (simulator == core::SimulatorKind::lmu) return widen(storage::get_lmu_file_by_id(connection, id));
    return widen(storage::get_ibt_file_by_id(connection, id));
}

// An error means the update itself failed, while false means it ran but did not take the row; the
// caller words the two differently.
storage::Result<bool> mark_processing(storage::Connection& connection, core::SimulatorKind simulator,
                                      std::string_view id, const core::Clock& clock) {
    if (simulator == core::SimulatorKind::lmu) return storage::claim_lmu_file(connection, id, clock);
    return storage::claim_ibt_file(connection, id, clock);
}

storage::Result<bool> record_status(storage::Connection& connection, core::SimulatorKind simulator,
                                    std::string_view id, TelemetryFileStatus from, TelemetryFileStatus to,
                                    std::optional<std::string_view> message, std::optional<std::string_view> code,
                                    const core::Clock& clock) {
    // The LMU table takes the old status only as a yes or no: processing gives true, and
    // discovered, as passed for a file outside its folder, gives false.
    if (simulator == core::SimulatorKind::lmu) {
        return storage::record_lmu_file_status(connection, id, from == TelemetryFileStatus::processing, to, message,
                                               code, clock);
    }
    return storage::record_ibt_file_status(connection, id, from, to, message, code, clock);
}

// Runs the lap-event forwarder as a task of its own and lets the attempt wait
// for its end, however it ends.
class Forwarder {
public:
    // The completion handler holds its own reference to done_, so the signal still has a valid
    // target if this object is destroyed first, for example when the job throws.
    Forwarder(core::async::Executor executor, EventEmitter app, std::string file_id, std::string file_name,
              LapNoticeReceiver notices)
        : done_(std::make_shared<core::async::Oneshot<bool>>(executor)) {
        asio::co_spawn(executor,
                       forward_lap_events(std::move(app), std::move(file_id), std::move(file_name),
                                          std::move(notices)),
                       [done = done_](const std::exception_ptr& failure) {
                           // An exception in the forwarder is logged and goes no further. The
                           // signal is sent in both cases, since an attempt waiting in finished()
                           // would otherwise never resume.
                           if (failure) {
                               core::async::log_panic(
                                   {"lap event forwarder", core::async::describe_exception(failure)});
                           }
                           done->send(true);
                       });
    }

    // Only the arrival of the signal matters, so the received value is dropped.
    core::async::Task<void> finished() { (void)co_await done_->receive(); }

private:
    std::shared_ptr<core::async::Oneshot<bool>> done_;
};

// The steps of one attempt over its inputs.
class Attempt {
public:
    // The clock is read from in_, as inputs has been moved from by then. It is kept by reference,
    // so a clock supplied by the caller must outlive the attempt.
    explicit Attempt(ProcessingAttempt inputs)
        : in_(std::move(inputs)), clock_(in_.clock != nullptr ? *in_.clock : storage::system_clock()) {}

    core::async::Task<AttemptResult> run() {
        // Declared before the claim and therefore destroyed after it: the activity still covers
        // the moment the claim is released.
        std::optional<ProcessingActivityGuard> activity;
        if (in_.activity) activity.emplace(enter_processing_activity(in_.activity, in_.activity_source));

        // Nobody else works on the file while the claim is held; it ends with this frame.
        std::optional<FileClaim> claim;
        // A watcher knows only a path and must find the row first to learn the id that the claim
        // needs. A command already has the id, so it can claim before reading.
        if (const auto* watched = std::get_if<WatchedFile>(&in_.file)) {
            if (!co_await find_watched_row(*watched)) co_return end();
            // The row was read before this claim, so its status may be stale by now. Only its id
            // and name were kept; mark_processing tests the status again in the database.
            claim = in_.registry->claim(in_.simulator, file_.id);
            if (!claim) {
                refuse(Level::debug, fmt::format("{} is already being processed", file_.name));
                co_return end();
            }
            // Done under the claim, so that two attempts do not refresh the same registration at
            // once.
            if (!co_await refresh_registration(*watched)) co_return end();
        } else {
            file_.id = std::get<RequestedFile>(in_.file).id;
            // The id has not been checked yet, so an unknown one is claimed too; the claim goes
            // away when the missing row ends the attempt.
            claim = in_.registry->claim(in_.simulator, file_.id);
            if (!claim) {
                answer("File is already being processed");
                co_return end();
            }
            if (!co_await find_requested_row()) co_return end();
            step(fmt::format("found file at {}", file_.path));
        }
        // A watcher's path is used as it came, without a round trip through the stored text; a
        // command has only the stored text.
        const fs::path path = watched() ? std::get<WatchedFile>(in_.file).path : fs::path(file_.path);

        // The order of the conditions matters: file_stays_in_folder is asked only about a path
        // whose metadata can be read. Other paths go on to the steps below.
        if (in_.folder_check == FolderCheck::own_folder && path_metadata_readable(path) &&
            !file_stays_in_folder(path)) {
            co_await refuse_outside_folder();
            co_return end();
        }
        // Comes before the wait, so a command that is not admitted gets its answer without waiting
        // for the writer.
        if (in_.admit) {
            auto admitted = co_await in_.admit(file_);
            if (!admitted) {
                answer(std::move(admitted.error()));
                co_return end();
            }
        }

        step("checking file accessibility...");
        // Called without a test for emptiness, unlike admit, and so is the job: an empty
        // std::function would throw std::bad_function_call here.
        auto free = co_await in_.wait_for_writer(path);
        // The wait has logged why it gave up.
        if (!free) {
            answer(std::move(free.error()));
            co_return end();
        }

        step("file accessible, marking as processing");
        // The row moves only after the wait, so giving up on a busy writer leaves no change of
        // status to undo.
        if (!co_await mark_processing()) co_return end();

        // Announced only once the row has been taken. Unless something throws, conclude() follows
        // it with exactly one of complete, deferred or failed.
        emit_file_activity(in_.events, "processing_started", file_.id, file_.name);
        step("starting file processing...");
        JobReport report = co_await run_job();
        co_return co_await conclude(std::move(report));
    }

private:
    bool watched() const { return std::holds_alternative<WatchedFile>(in_.file); }

    void log(Level level, std::string_view message) const {
        if (in_.log) core::log::event(in_.log, level, message);
    }

    void step(std::string_view what) const {
        if (!in_.steps_named.empty()) log(Level::info, fmt::format("{}: {}", in_.steps_named, what));
    }

    // Called once, as the attempt returns.
    AttemptResult end(AttemptEnd how = AttemptEnd::refused) { return AttemptResult{how, std::move(answer_), file_}; }

    // A refusal: a watcher logs it, a command answers it.
    void refuse(Level level, std::string text) {
        if (watched()) {
            log(level, text);
        } else {
            answer_ = std::move(text);
        }
    }

    // A refusal that a command answers and a watcher leaves unsaid.
    void answer(std::string text) {
        if (!watched()) answer_ = std::move(text);
    }

    // The progress lock lasts for this one statement. mark_processing calls this with the database
    // lock held, so code that holds the progress lock must not wait for the database, or the two
    // could deadlock.
    void show_failure(const std::string& message) const {
        if (in_.progress != nullptr && in_.failures_in_progress) in_.progress->lock()->last_error = message;
    }

    core::async::Task<bool> find_watched_row(const WatchedFile& watched) {
        // Set before the lookup, so even a refusal for a missing row carries the path in its
        // result.
        file_.path = path_text(watched.path);
        std::optional<storage::TelemetryFileRecord> row;
        {
            auto lock = co_await in_.database.lock_async();
            auto found = row_by_path(*lock, in_.simulator, file_.path);
            // A failed lookup leaves row empty, just like a missing one, and both end in the
            // warning below.
            if (found) row = std::move(*found);
        }
        if (!row) {
            log(Level::warn,
                fmt::format("{} not registered, cannot process: {}", file_noun(in_.simulator), file_.path));
            co_return false;
        }
        file_.id = std::move(row->id);
        file_.name = std::move(row->file_name);
        co_return true;
    }

    core::async::Task<bool> find_requested_row() {
        auto lock = co_await in_.database.lock_async();
        // Two layers to test: the outer result tells whether the query worked, the inner optional
        // whether the row exists. Needs file_.id, which run() sets before the claim.
        auto row = row_by_id(*lock, in_.simulator, file_.id);
        if (!row) {
            answer("Database error: " + row.error().text());
            co_return false;
        }
        if (!*row) {
            answer(fmt::format("{} not found in database", file_noun(in_.simulator)));
            co_return false;
        }
        file_.name = std::move((*row)->file_name);
        file_.path = std::move((*row)->file_path);
        co_return true;
    }

    // The file as it is on disk now; a file grown past the limit is marked by
    // the refresh and goes no further.
    core::async::Task<bool> refresh_registration(const WatchedFile& watched) {
        // The disk is examined before the database lock is taken, so slow file access does not
        // hold up other users of the database.
        const auto on_disk = watched.look_at(watched.path);
        if (!on_disk) {
            log(Level::debug, fmt::format("{} is not readable right now: {}", file_.name, on_disk.error()));
            co_return false;
        }
        {
            auto lock = co_await in_.database.lock_async();
            // A failed refresh is only logged; the attempt goes on with the registration already
            // stored.
            auto refreshed = on_disk->register_again(*lock);
            if (!refreshed) {
                log(Level::warn, fmt::format("Failed to refresh {}: {}", file_.path, refreshed.error().text()));
            }
        }
        // The limit itself is still allowed: with a maximum of 100 bytes, a file of 100 goes on
        // and one of 101 stops here without a log line.
        co_return on_disk->size_bytes <= watched.max_size_bytes;
    }

    // A link that leads out of the telemetry folder is never read.
    core::async::Task<void> refuse_outside_folder() {
        // A command's refusal leaves the row untouched; only a watcher's refusal is recorded on
        // it.
        if (!watched()) {
            answer("Access denied: the file resolves outside its telemetry folder");
            co_return;
        }
        log(Level::warn, fmt::format("Refusing {}: it resolves outside its telemetry folder", file_.path));
        // The change is requested from "discovered", as this check runs before the row is moved to
        // "processing". Its result is ignored because the attempt ends as refused either way.
        auto lock = co_await in_.database.lock_async();
        (void)record_status(*lock, in_.simulator, file_.id, TelemetryFileStatus::discovered,
                            TelemetryFileStatus::parse_error, kOutsideFolderMessage, std::nullopt, clock_);
    }

    // "processing", only from "discovered" or "processing".
    core::async::Task<bool> mark_processing() {
        // Held to the end of the method, so the status read for the answer comes from the same
        // locked stretch as the update that changed nothing.
        auto lock = co_await in_.database.lock_async();
        // The qualified name is needed: inside the class, the plain one finds this member, which
        // takes no arguments.
        auto changed = files::mark_processing(*lock, in_.simulator, file_.id, clock_);
        if (!changed) {
            const std::string message = changed.error().text();
            show_failure(message);
            refuse(Level::warn, std::string(status_update_failed(in_.simulator)) + message);
            co_return false;
        }
        if (*changed) co_return true;
        if (watched()) {
            log(Level::debug, fmt::format("{} is no longer queued; not processing it", file_.name));
            co_return false;
        }
        // The status as it is now, which may have changed during the wait.
        auto now = row_by_id(*lock, in_.simulator, file_.id);
        // A failed lookup and a deleted row both read as "gone", so the answer ends in "(it is
        // gone)".
        const std::string status =
            now && *now ? std::string(storage::file_status_text((*now)->status)) : std::string("gone");
        answer(fmt::format("{} is not queued for processing (it is {})", file_noun(in_.simulator), status));
        co_return false;
    }

    // The job; its sending side closes when it ends, and every notice has
    // become an event before the final one.
    core::async::Task<JobReport> run_job() {
        // With no one to receive events, or no notices wanted, the job gets a null pointer and
        // neither channel nor forwarder is created.
        if (!in_.events || in_.lap_notices == LapNotices::none) co_return co_await in_.job(file_, nullptr);
        const core::async::Executor executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = lap_notice_channel(executor);
        Forwarder forwarder(executor, in_.events, file_.id, file_.name, std::move(receiver));
        JobReport report;
        {
            // The sender moves into this inner scope so that it is destroyed before finished() is
            // awaited. Left open, the forwarder could wait for more notices while the attempt
            // waits for the forwarder. The job must not keep the pointer beyond its own end.
            std::optional<LapNoticeSender> laps(std::move(sender));
            report = co_await in_.job(file_, &*laps);
        }
        co_await forwarder.finished();
        co_return report;
    }

    core::async::Task<AttemptResult> conclude(JobReport report) {
        if (!report.failure) {
            // Earlier transient failures no longer count once the file succeeds. No status is
            // written on this path, so the row stays as the job left it.
            in_.registry->clear_deferral(in_.simulator, file_.id);
            if (in_.progress != nullptr) {
                auto progress = in_.progress->lock();
                // Stops at 4294967295 instead of wrapping round to zero.
                if (progress->files_processed < std::numeric_limits<std::uint32_t>::max()) ++progress->files_processed;
                progress->last_processed_file = file_.path;
                progress->last_error.reset();
            }
            emit_file_activity(in_.events, "processing_complete", file_.id, file_.name, report.detail);
            co_return end(AttemptEnd::completed);
        }

        std::optional<TelemetryFileStatus> recorded;
        {
            // The scope frees the database before the progress lock is taken and the event is
            // sent.
            auto lock = co_await in_.database.lock_async();
            recorded = record_failed_attempt(*lock, in_.simulator, file_.id, *report.failure, *in_.registry, clock_,
                                             in_.outcome_log);
        }
        // Shown for a deferred failure as well as for a final one.
        show_failure(report.failure->message);
        // Nothing recorded leaves the row where it is, in the queue or back to it.
        if (!recorded || *recorded == TelemetryFileStatus::discovered) {
            emit_file_activity(in_.events, "processing_deferred", file_.id, file_.name);
            co_return end(AttemptEnd::deferred);
        }
        emit_file_activity(in_.events, "processing_failed", file_.id, file_.name, report.detail);
        co_return end(AttemptEnd::failed);
    }

    ProcessingAttempt in_;
    // Must stay declared after in_, because members are initialised in declaration order and this
    // one reads in_.clock.
    const core::Clock& clock_;
    AttemptFile file_;
    // Moved out by end(), so it is empty afterwards.
    std::string answer_;
};

}  // namespace

core::async::Task<AttemptResult> run_processing_attempt(ProcessingAttempt attempt) {
    // The object lives in this coroutine's frame, which outlasts the awaited run(); that coroutine
    // holds only a pointer to it.
    Attempt run(std::move(attempt));
    co_return co_await run.run();
}

// The caller must hold the connection's lock for the whole call. Counting, choosing the status and
// updating the row happen in that order, so a deferral stays counted even if the update then
// fails.
std::optional<TelemetryFileStatus> record_failed_attempt(storage::Connection& connection,
                                                         core::SimulatorKind simulator, std::string_view file_id,
                                                         const JobFailure& failure, TelemetryFileRegistry& registry,
                                                         const core::Clock& clock,
                                                         const std::shared_ptr<spdlog::logger>& log) {
    const auto line = [&log](Level level, std::string_view message) {
        if (log) core::log::event(log, level, message);
    };
    // The starting values describe a return to the queue without error text or code; only the last
    // branch replaces them.
    TelemetryFileStatus status = TelemetryFileStatus::discovered;
    std::optional<std::string_view> message;
    std::optional<std::string_view> code;

    // Tested first, so a file still being written never uses up any of its allowed deferrals.
    if (failure.deferral == FailureDeferral::uncounted) {
        line(Level::info, fmt::format("{} is still being written, back to the queue: {}",
                                      outcome_subject(simulator, file_id), failure.message));
    } else if (failure.deferral == FailureDeferral::counted &&
               registry.note_deferral(simulator, file_id) < kMaxTransientDeferrals) {
        line(Level::info, fmt::format("Transient failure on {}, back to the queue: {}",
                                      outcome_subject(simulator, file_id), failure.message));
    } else {
        // Reached by a final failure, or by a counted one at the limit: were the limit 3, counts 1
        // and 2 would go back to the queue and 3 would end here. Clearing the count lets a later
        // attempt start afresh.
        registry.clear_deferral(simulator, file_id);
        status = failure.outcome.status;
        message = failure.outcome.error_message;
        code = failure.outcome.error_code;
    }

    auto changed =
        record_status(connection, simulator, file_id, TelemetryFileStatus::processing, status, message, code, clock);
    if (!changed) {
        line(Level::warn, fmt::format("Failed to record the outcome of {}: {}", outcome_subject(simulator, file_id),
                                      changed.error().text()));
        return std::nullopt;
    }
    // The update ran but matched no row in "processing". The caller gets the same empty result as
    // for an error and reports the attempt as deferred.
    if (!*changed) return std::nullopt;
    return status;
}

std::string failed_attempt_answer(const AttemptResult& result,
                                  const std::optional<telemetry::TelemetryParseError>& parse_error,
                                  std::string message) {
    // Tested before the parse error, so a deferred file is reported as queued even when a parse
    // error is at hand.
    if (result.end == AttemptEnd::deferred) {
        return result.file.name + " could not be read right now; it stays in the Queue";
    }
    if (parse_error) return parse_error_command_json(*parse_error);
    return message;
}

}  // namespace zv::files
