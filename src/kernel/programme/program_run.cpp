/*
 * Turns closed-run records into result rows and files the rest. settle_closed_programme_runs takes
 * the records in order: a stint result is built into a row and sent through the channel to the
 * writer thread, while the other records go to one of two buffers. In a staged plan the companions
 * wait in the settlement, across calls if need be, until a stint result collects them into a
 * pending write. The channel's queue and flags are shared between threads under its mutex.
 */
#include "kernel/programme/program_run.hpp"

#include "core/log_fmt.hpp"

#include <algorithm>
#include <utility>

namespace zv::kernel {

namespace {

using core::log::Level;
using core::log::logger;

// Codes other than 0 and 1 give an empty view, which deliver_stint_result takes to mean that no
// live session is known.
std::string_view session_simulator_text(std::uint8_t simulator) {
    switch (simulator) {
        case 0: return "iracing";
        case 1: return "lmu";
        default: return {};
    }
}

void retain_programme_result(ProgrammeSettlement& settlement, storage::ProgramResultRecord record) {
    const std::uint64_t stint = record.stint_index;
    const std::uint64_t run = record.run;
    settlement.retained.push_back(std::move(record));
    core::log::event(logger<"analysis::host">(), Level::error,
                     "programme results writer unavailable; closed run retained, quit blocked",
                     {{"stint", stint}, {"run", run}});
}

// The first part of settling: the row of one stint result, sent or retained.
void deliver_stint_result(const StintResult& result, const ProgrammeRunState& run,
                          const ProgrammeSessionTexts& session, ProgrammeSettlement& settlement, bool staged) {
    const std::string_view sim = session_simulator_text(session.simulator);
    if (sim.empty()) {
        core::log::event(logger<"analysis::host">(), Level::error,
                         "a programme run closed without a live session; it is not stored",
                         {{"stint", static_cast<std::uint64_t>(result.run.stint_index)},
                          {"run", static_cast<std::uint64_t>(result.run.run)}});
        return;
    }
    const core::Clock& clock = *settlement.clock;
    storage::ProgramResultContext context{.live_session_id = run.activation_id,
                                          .sim = std::string(sim),
                                          .car_name = session.car,
                                          .track_name = session.track,
                                          .closed_at = clock.wall_now(),
                                          .track_surface_temp_c = std::nullopt};
    storage::ProgramResultRecord record = storage::build_program_result_record(result.run, run.plan, context, clock);

    if (staged) {
        // The result travels with every record staged since the last one.
        settlement.staged.push(ClosedRunRecord(result));
        // The id is copied out before the record is moved to the writer below, and the pending
        // entry exists whether the row is then sent or retained.
        PendingResultWrite pending{.result_id = record.id, .records = {}, .stint_index = result.run.stint_index};
        while (auto staged_record = settlement.staged.pop()) pending.records.push_back(std::move(*staged_record));
        settlement.pending_writes.push_back(std::move(pending));
        // Trimming stops at the first entry not yet stored, so the queue can outgrow its limit:
        // with 65 entries and a stored front one is dropped, with an unconfirmed front all 65 stay
        // even if later ones are stored.
        while (settlement.pending_writes.size() > kPendingWriteKeep && settlement.pending_writes.front().stored) {
            settlement.pending_writes.pop_front();
        }
    }

    if (!settlement.writer) {
        retain_programme_result(settlement, std::move(record));
        return;
    }
    if (auto sent = settlement.writer->send(std::move(record)); !sent) {
        retain_programme_result(settlement, std::move(sent.error()));
    }
}

}  // namespace

std::uint8_t closed_run_kind(const ClosedRunRecord& record) {
    if (const auto* engine = std::get_if<EngineRunRecord>(&record)) return engine->kind;
    return kStintResultRecord;
}

void append_closed_run_record(ProgrammeRunState& run, ClosedRunRecord record) {
    if (run.closed_runs.size() >= kClosedRunRecordLimit) {
        // Removes enough to leave room for one: 256 records lose 1 and 260 would lose 5, so the
        // push ends at 256 in both cases.
        run.closed_runs.erase(run.closed_runs.begin(),
                              run.closed_runs.begin() +
                                  static_cast<std::ptrdiff_t>(run.closed_runs.size() - kClosedRunRecordLimit + 1));
    }
    run.closed_runs.push_back(std::move(record));
}

// These are objective kinds, a different numbering from the closed-run record kinds; a plan
// without stints is not staged.
bool is_staged_plan(const ProgrammeRunState& run) {
    return std::any_of(run.stint_objective_kinds.begin(), run.stint_objective_kinds.end(),
                       [](std::uint8_t kind) { return kind >= 3 && kind <= 6; });
}

std::expected<void, storage::ProgramResultRecord> ProgrammeResultChannel::send(storage::ProgramResultRecord record) {
    {
        const std::scoped_lock lock(mutex_);
        if (receiving_closed_ || sending_closed_) return std::unexpected(std::move(record));
        queue_.push_back(std::move(record));
    }
    changed_.notify_one();
    return {};
}

std::optional<storage::ProgramResultRecord> ProgrammeResultChannel::receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || sending_closed_; });
    // Empty after the wait can only mean closed for sending; rows queued before the close are
    // handed out first.
    if (queue_.empty()) return std::nullopt;
    storage::ProgramResultRecord record = std::move(queue_.front());
    queue_.pop_front();
    return record;
}

void ProgrammeResultChannel::close_sending() {
    {
        const std::scoped_lock lock(mutex_);
        sending_closed_ = true;
    }
    // Without this wake-up a receiver waiting on an empty queue would not notice the close, and
    // its thread could not end.
    changed_.notify_all();
}

// No notification is needed, since receive() does not wait on this flag; it only makes later sends
// fail.
void ProgrammeResultChannel::close_receiving() {
    const std::scoped_lock lock(mutex_);
    receiving_closed_ = true;
}

bool ProgrammeResultChannel::sending_closed() const {
    const std::scoped_lock lock(mutex_);
    return sending_closed_;
}

std::size_t ProgrammeResultChannel::size() const {
    const std::scoped_lock lock(mutex_);
    return queue_.size();
}

void settle_closed_programme_runs(std::vector<ClosedRunRecord> records, const ProgrammeRunState& run,
                                  const ProgrammeSessionTexts& session, ProgrammeSettlement& settlement) {
    const bool staged = is_staged_plan(run);
    for (ClosedRunRecord& record : records) {
        const std::uint8_t kind = closed_run_kind(record);
        if (const auto* result = std::get_if<StintResult>(&record)) {
            deliver_stint_result(*result, run, session, settlement, staged);
            // In a staged plan its copy already travels with the result.
            if (!staged) settlement.stored_runs.push(std::move(record));
            continue;
        }
        // Even in a staged plan, kinds 0, 2 and 3 go to the stored runs. Order counts: a companion
        // listed after a stint result waits for the following one.
        if (staged && (kind == kObjectiveStatusRecord || kind == 4 || kind == 5)) {
            settlement.staged.push(std::move(record));
        } else {
            settlement.stored_runs.push(std::move(record));
        }
    }
}

}  // namespace zv::kernel
