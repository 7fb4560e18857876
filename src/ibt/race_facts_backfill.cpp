/*
 * Runs one pass for the signed-in account that reads race facts from .ibt files again and stores
 * those that differ. run_race_facts_backfill returns at once without an account or with a marker
 * that counts; otherwise it drives a Pass, first wait_for_start_correction and then files. For
 * each candidate, files waits until nothing holds the pass back, one_file analyses the file
 * without holding the database lock, and store writes through store_file_facts under the sync
 * exclusion. The steps share one outcome, and a step that returns false ends the pass with
 * outcome.stopped set. The marker is written last, and only when no file failed.
 */
#include "ibt/race_facts_backfill.hpp"
#include "core/async_impl.hpp"
#include "core/try.hpp"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "ibt/analysis_step.hpp"
#include "files/processing_error.hpp"
#include "storage/recordings/file_rows.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/recordings/start_correction_rows.hpp"
#include "storage/time_text.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using core::log::Level;

// refused_for_good compares the start of a parse message with this text, so a change here alters
// which parse failures are worth another run.
constexpr std::string_view kAnalysisTaskFailed = "analysis task failed";

using core::log::logger;

void info(const std::string& message) { core::log::event(logger<"ibt::race_facts_backfill">(), Level::info, message); }
void warn(const std::string& message) { core::log::event(logger<"ibt::race_facts_backfill">(), Level::warn, message); }

void log_account_changed() { info("[race-facts-backfill] the account changed; stopping"); }

// False when nobody is signed in as well as after a switch. The pass asks again after its long
// waits, because the account can change during them.
bool still_signed_in_as(const RaceFactsBackfillContext& context, const core::AccountKey& account) {
    const auto now = core::current_account(*context.sync);
    return now && *now == account;
}

// Refused for good: the file will read the same way next time. Anything that
// may pass on another try keeps the pass from being recorded as complete.
bool refused_for_good(const files::ProcessingError& error) {
    // Positions 0 to 6 of the variant count as final by their index alone, so inserting or
    // reordering alternatives in ProcessingError changes the answer here.
    const std::size_t index = error.index();
    if (index <= 6 || std::holds_alternative<files::MissingVariable>(error)) return true;
    // "analysis task failed: x" gives false and leaves the file for a later run; a parse failure
    // with another text is final.
    if (const auto* parse = std::get_if<files::ParseFailed>(&error)) return !parse->message.starts_with(kAnalysisTaskFailed);
    return false;
}

// The tally of one file. It reaches the pass's outcome only after the commit, so a failed
// transaction adds nothing to the race counts.
struct FileCounts {
    std::uint32_t updated = 0;
    std::uint32_t unchanged = 0;
    std::uint32_t unmatched = 0;
};

// Every session group of the file against its stored session, in one
// transaction: new facts are stored and an uploaded session is queued again.
storage::Result<FileCounts> store_file_facts(storage::Connection& connection, const IbtAnalysis& analysis,
                                             const storage::AccountScope& account, std::string_view file_id,
                                             const core::Clock& clock) {
    // Comparison and update share this transaction. ZV_TRY leaves the function on an error before
    // the commit below, so a file's groups are stored together or not at all.
    auto tx = ZV_TRY(storage::Transaction::begin(connection, storage::Transaction::Mode::immediate));
    FileCounts counts;
    for (const IbtSessionGroup& group : analysis.groups) {
        const telemetry::ProcessedSession& session = group.session;
        if (!session.race_facts_json) {
            ++counts.unmatched;
            continue;
        }
        // The lookup goes by these values, the start time among them as RFC 3339 text. That is why
        // the pass waits for the start correction before it matches anything.
        const storage::StoredSessionIdentity identity{session.track_name,  session.car_name,
                                                      session.session_type, storage::rfc3339_text(session.started_at),
                                                      session.subsession_id, session.sim};
        auto found = ZV_TRY(storage::find_file_session(connection, identity, account, file_id));
        if (!found) {
            ++counts.unmatched;
            continue;
        }
        const std::string& session_id = *found;
        auto stored = ZV_TRY(storage::stored_race_facts(connection, session_id));
        // A session without stored facts, or with stored text that is not JSON, fails this test
        // and gets the fresh facts.
        if (stored && same_race_facts(*stored, *session.race_facts_json)) {
            ++counts.unchanged;
            continue;
        }
        // The new facts and the renewed upload are committed together, so changed facts cannot be
        // stored without the request to send them again.
        ZV_TRY(storage::upsert_session_race_facts(connection, session_id, *session.race_facts_json, clock));
        ZV_TRY(storage::queue_uploaded_session_again(connection, session_id));
        ++counts.updated;
    }
    ZV_TRY(tx.commit());
    return counts;
}

class Pass {
public:
    // Keeps a reference to the context, which therefore has to outlive the Pass;
    // run_race_facts_backfill holds both in its own coroutine frame.
    Pass(RaceFactsBackfillContext& context, core::AccountKey account)
        : context_(context),
          clock_(context.clock != nullptr ? *context.clock : storage::system_clock()),
          account_(std::move(account)),
          scope_(storage::account_scope_of(account_)) {}

    // Waits until the session start correction has finished; false when the pass ends instead.
    core::async::Task<bool> wait_for_start_correction() {
        while (true) {
            if (!still_signed_in_as(context_, account_)) co_return stop_for_account();
            {
                // The inner block releases the database lock before the pause; otherwise other
                // users of the database would wait out the whole held_back_step.
                auto lock = co_await context_.database.lock_async();
                auto done = storage::start_backfill_done(*lock);
                if (!done) co_return stop_for_error(done.error().text());
                if (*done) co_return true;
            }
            co_await context_.pause(context_.timing.held_back_step);
        }
    }

    // The file loop; false when the pass ended early.
    core::async::Task<bool> files() {
        while (true) {
            co_await wait_until_not_held_back();
            if (!still_signed_in_as(context_, account_)) co_return stop_for_account();

            std::vector<storage::RaceFactsCandidateFile> candidates;
            {
                auto lock = co_await context_.database.lock_async();
                // Handled files can still be candidates, for example when they are missing or
                // unreadable. Asking for one row more than were handled leaves room for a new one:
                // after 3 files, 4 rows are requested.
                auto rows = storage::race_facts_candidate_files(*lock, scope_,
                                                                static_cast<std::uint32_t>(handled_.size() + 1));
                if (!rows) co_return stop_for_error(rows.error().text());
                candidates = std::move(*rows);
            }
            const storage::RaceFactsCandidateFile* next = nullptr;
            for (const auto& candidate : candidates) {
                if (!handled_.contains(candidate.file_path)) {
                    next = &candidate;
                    break;
                }
            }
            // Every returned candidate has been handled, which is the normal end of the loop.
            if (next == nullptr) co_return true;
            // Marked before the file is read, so a file that fails is not tried twice in one pass
            // and the loop is sure to move on.
            handled_.insert(next->file_path);
            const storage::RaceFactsCandidateFile file = *next;
            if (!co_await one_file(file)) co_return false;
        }
    }

    // Public because the caller reports it even when wait_for_start_correction or files returned
    // false.
    RaceFactsBackfillOutcome outcome;

private:
    // Returns false, like stop_for_error, so that a step can record the stop and hand on its own
    // result in one statement.
    bool stop_for_account() {
        log_account_changed();
        outcome.stopped = true;
        return false;
    }
    bool stop_for_error(const std::string& text) {
        warn(fmt::format("[race-facts-backfill] stopped: {}", text));
        outcome.stopped = true;
        return false;
    }

    bool held_back() const {
        // A null activity or pause flag means that this reason never holds the pass back.
        return (context_.activity && context_.activity->lock()->total > 0) ||
               (context_.auto_sync_paused && context_.auto_sync_paused->load());
    }

    core::async::Task<bool> driver_may_be_on_track() {
        try {
            // The task gets its own copy of the question, so the blocking pool does not reach into
            // the context from another thread.
            auto ask = [check = context_.driver_may_be_on_track] { return check(); };
            co_return co_await core::async::run_blocking(context_.blocking, std::move(ask));
        } catch (...) {
            co_return true;  // a failed question is no reason to risk a stutter
        }
    }

    // Processing, paused sync and a driver who may be in the car hold the pass back.
    core::async::Task<void> wait_until_not_held_back() {
        // Remembers that the waiting message was written, so a long drive logs one line at its
        // start and one at its end instead of one per step.
        bool waiting_for_driver = false;
        while (true) {
            while (held_back()) co_await context_.pause(context_.timing.held_back_step);
            // The cheap checks come first, and they run again after each pause for the driver, so
            // leaving this loop means both kinds of check passed in the same round.
            if (!co_await driver_may_be_on_track()) break;
            if (!waiting_for_driver) info("[race-facts-backfill] waiting: the driver may be on track");
            waiting_for_driver = true;
            co_await context_.pause(context_.timing.held_back_step);
        }
        if (waiting_for_driver) info("[race-facts-backfill] the driver is out of the car; resuming");
    }

    // One candidate file: read, store, pause. False when the pass ends.
    core::async::Task<bool> one_file(const storage::RaceFactsCandidateFile& file) {
        std::error_code error;
        // The overload with an error code reports trouble through `error` instead of throwing out
        // of the coroutine.
        if (!fs::exists(fs::path(file.file_path), error)) {
            info(fmt::format("[race-facts-backfill] {} is no longer on disk; its races keep their facts",
                             file.file_path));
            ++outcome.missing;
            co_return true;
        }
        info(fmt::format("Reading race facts from IBT file: {}", file.file_path));
        IbtAnalysisContext analysis_context{
            .calibrator = nullptr, .blocking = context_.blocking, .clock = &clock_, .zone = context_.zone};
        IbtAnalysisRequest request{.path = fs::path(file.file_path), .skip_track_maps = true};
        auto analysis = co_await analyse_ibt_laps(std::move(analysis_context), std::move(request));
        if (!analysis) {
            const std::string text = error_message(analysis.error());
            // Decides whether the pass can still be recorded as complete: unreadable files do not
            // prevent the marker, failed ones do. Either way the pass goes on with the next file.
            if (refused_for_good(analysis.error())) {
                info(fmt::format("[race-facts-backfill] {} is refused by the parser for good ({}); its races keep "
                                 "their facts",
                                 file.file_path, text));
                ++outcome.unreadable;
            } else {
                warn(fmt::format("[race-facts-backfill] {} not read: {}", file.file_path, text));
                ++outcome.failed;
            }
            co_return true;
        }

        // An empty optional ends the pass, while 0 means that it goes on without an update, which
        // also covers a file that could not be stored.
        auto updated = co_await store(file, *analysis);
        if (!updated) co_return false;
        // With the default timing, 3 updated races give 3 x 120 s = 6 minutes, and a file without
        // updates gives 5 s.
        const auto pause = *updated == 0 ? context_.timing.pause_without_update
                                         : context_.timing.pause_per_updated_race * *updated;
        co_await context_.pause(pause);
        co_return true;
    }

    // The file's results under the sync exclusion; the number of races
    // updated, none when the pass ends.
    core::async::Task<std::optional<std::uint32_t>> store(const storage::RaceFactsCandidateFile& file,
                                                          const IbtAnalysis& analysis) {
        // Declared before the database lock, so it is destroyed after it: the exclusion covers the
        // whole write and ends once the lock is released.
        std::optional<core::SyncExclusionGuard> exclusion;
        while (true) {
            while (context_.sync->sync_in_progress()) co_await context_.pause(context_.timing.exclusion_step);
            // A zero wait never asks a running cycle to stop.
            exclusion = co_await core::acquire_sync_exclusion(std::chrono::nanoseconds{0}, *context_.sync);
            // Another holder can take the exclusion between the check for a running cycle and the
            // attempt, so an empty guard starts both over.
            if (exclusion) break;
            co_await context_.pause(context_.timing.exclusion_step);
        }
        // Analysis and the wait for the exclusion can take long. Checking here, with the exclusion
        // held, keeps facts from being written for an account that is no longer signed in.
        if (!still_signed_in_as(context_, account_)) {
            stop_for_account();
            co_return std::nullopt;
        }

        auto lock = co_await context_.database.lock_async();
        auto counts = store_file_facts(*lock, analysis, scope_, file.file_id, clock_);
        if (!counts) {
            warn(fmt::format("[race-facts-backfill] {} not stored: {}", file.file_path, counts.error().text()));
            // Counting the file as failed withholds the marker, so a later run reads it again.
            ++outcome.failed;
            co_return 0U;
        }
        outcome.updated += counts->updated;
        outcome.unchanged += counts->unchanged;
        outcome.unmatched += counts->unmatched;
        if (counts->unmatched > 0) {
            warn(fmt::format("[race-facts-backfill] {} race(s) of {} match no stored session; they keep their facts",
                             counts->unmatched, file.file_path));
        }
        co_return counts->updated;
    }

    // Members are initialised in this order, whatever the constructor lists: scope_ is computed
    // from account_ and must stay below it.
    RaceFactsBackfillContext& context_;
    const core::Clock& clock_;
    const core::AccountKey account_;
    const storage::AccountScope scope_;
    // Paths taken up in this pass, whatever came of them.
    std::set<std::string> handled_;
};

}  // namespace

// Owner "u1" in environment "test" gives "race_facts_backfill:v1:u1:test", so each environment of
// an owner has its own pass. With a different prefix, earlier markers are no longer found and the
// pass runs again.
std::string race_facts_backfill_marker_key(const core::AccountKey& account) {
    return "race_facts_backfill:v1:" + account.owner_user_id + ":" + account.environment;
}

// " +1 " counts; "", "0", "-1", "1.5" and "4294967296" do not.
bool race_facts_backfill_marker_counts(std::string_view value) {
    // std::isspace is undefined for negative values other than EOF, hence the cast for bytes above
    // 127.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // std::from_chars accepts no leading plus. Only one is removed, so "++1" is still refused.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return false;
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The end check refuses trailing text such as "1x", which from_chars alone would read as 1.
    return ec == std::errc{} && end == value.data() + value.size() && number > 0;
}

// {"a":1,"b":2} equals { "b":2, "a":1 }, because both are compared in canonical form. Without
// this, a mere difference in layout would queue an upload.
bool same_race_facts(std::string_view stored, std::string_view fresh) {
    const auto a = core::parse_strict(stored);
    const auto b = core::parse_strict(fresh);
    return a && b && core::canonical_json(*a) == core::canonical_json(*b);
}

core::async::Task<RaceFactsBackfillOutcome> run_race_facts_backfill(RaceFactsBackfillContext context) {
    co_await context.pause(context.timing.initial_delay);
    // Read after the initial delay, so the pass belongs to whoever is signed in by then.
    const auto account = core::current_account(*context.sync);
    if (!account) co_return RaceFactsBackfillOutcome{};

    const std::string marker_key = race_facts_backfill_marker_key(*account);
    {
        auto lock = co_await context.database.lock_async();
        // A marker that cannot be read counts as none.
        const auto marker = context.settings.read(*lock, marker_key);
        // Three conditions in order: the read succeeded, a value exists, and it counts. Failing
        // one of them starts the pass.
        if (marker && *marker && race_facts_backfill_marker_counts(**marker)) co_return RaceFactsBackfillOutcome{};
    }

    Pass pass(context, *account);
    if (!co_await pass.wait_for_start_correction()) co_return pass.outcome;
    if (!co_await pass.files()) co_return pass.outcome;

    const RaceFactsBackfillOutcome& o = pass.outcome;
    info(fmt::format("[race-facts-backfill] {} race(s) updated, {} unchanged, {} unmatched, {} file(s) missing, {} "
                     "unreadable, {} failed",
                     o.updated, o.unchanged, o.unmatched, o.missing, o.unreadable, o.failed));
    // Missing, unreadable and unmatched results still complete the pass, since only failed files
    // are worth another run. An early stop has already returned above.
    if (o.failed == 0) {
        auto lock = co_await context.database.lock_async();
        // "1" satisfies race_facts_backfill_marker_counts. If the write fails, the outcome stands
        // and a later run goes through the files again.
        if (auto written = context.settings.write(*lock, marker_key, "1"); !written) {
            warn(fmt::format("[race-facts-backfill] could not record the completed pass: {}", written.error()));
        }
    }
    co_return pass.outcome;
}

}  // namespace zv::ibt
