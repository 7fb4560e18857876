#pragma once

// Programme run closing: when a practice-programme stint closes, the engine
// leaves closed-run records in its run state. The kernel takes them out, turns
// each stint result into a `program_results` row and hands it to the result
// writer thread over the result channel; a row the writer cannot take stays in
// memory as a retained result, which holds back quitting. Installing or ending
// a run goes through `replace_programme_run`, which settles the old run first.
//
// Everything here runs with the kernel lock held; the only hand-over to
// another thread is the send over the result channel.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/kernel_types.hpp"
#include "kernel/programme/program_lap_evaluation.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "live/frame.hpp"
#include "programme_model/engine.hpp"
#include "programme_model/plan.hpp"
#include "storage/programmes/program_results.hpp"

namespace zv::kernel {

// ---- closed-run records ----------------------------------------------------------

// The kinds of closed-run record this side routes by name (0 to 6 exist).
inline constexpr std::uint8_t kObjectiveStatusRecord = 1;
inline constexpr std::uint8_t kRunBrokenRecord = 2;
inline constexpr std::uint8_t kProgressRecord = 3;
inline constexpr std::uint8_t kStintResultRecord = 6;

// A record of kind 0 to 5: the engine's own content, routed here by kind only.
struct EngineRunRecord {
    std::uint8_t kind = 0;
    core::Json content;

    friend bool operator==(const EngineRunRecord&, const EngineRunRecord&) = default;
};

// Kind 6: one closed stint attempt, the source of its stored result.
struct StintResult {
    storage::ClosedProgramRun run;
};

using ClosedRunRecord = std::variant<EngineRunRecord, StintResult>;

std::uint8_t closed_run_kind(const ClosedRunRecord& record);

inline constexpr std::size_t kClosedRunRecordLimit = 256;
inline constexpr std::size_t kStagedRecordCapacity = 64;
inline constexpr std::size_t kStoredRunRecordCapacity = 64;
inline constexpr std::size_t kPendingWriteKeep = 64;

// ---- the engine's run state, as far as closing reads it ---------------------------

struct ProgrammeRunState {
    // The activation's identifier: also the live session id its results are filed under.
    std::string activation_id;
    programme_model::ProgramPlan plan;
    // The objective kind code of each planned stint, in plan order.
    std::vector<std::uint8_t> stint_objective_kinds;
    // Oldest first, at most `kClosedRunRecordLimit`.
    std::vector<ClosedRunRecord> closed_runs;
    // The objectives of each planned stint, the primary one first.
    std::vector<std::vector<ProgrammeObjective>> stint_objectives{};
    // The running stint's evaluation, and a finished one parked while its
    // last lap waits for the official time (an all-ones stint index while
    // taken out).
    std::optional<StintEvaluation> current_evaluation{};
    std::optional<StintEvaluation> parked_evaluation{};
    std::optional<std::uint32_t> run_baseline_ms{};
    // Laps closed at the line that wait for their official time, oldest first.
    std::deque<WaitingLap> waiting_laps{};
    // The activated programme; its open run is the current or the parked evaluation's.
    programme_model::ProgrammeEngine engine{};
    // When the parked evaluation is closed at the latest, and with which reason.
    double parked_deadline = 0;
    programme_model::CloseReason parked_reason = programme_model::CloseReason::pit_road;
    // The frame time of the last frame whose time was finite (s).
    double last_frame_time = 0;
    // The live source was lost since the last frame.
    bool source_lost = false;
    // The session of the frames, and whether their car and track are the run's:
    // 0 no usable identity, 1 another car or track, 2 the run's.
    std::optional<live::SessionKey> noted_session{};
    std::uint8_t identity_state = 2;
    std::uint8_t suspended_identity = 2;
};

// Appends one record; at the limit the oldest goes first.
void append_closed_run_record(ProgrammeRunState& run, ClosedRunRecord record);

// A plan with a stint of objective kind 3 to 6: its results travel with the
// records that accompanied them.
bool is_staged_plan(const ProgrammeRunState& run);

// ---- the result channel -----------------------------------------------------------

// Unbounded: the writer stores on its own thread and a send never waits.
// Closed for sending when the kernel drops its end; closed for receiving when
// the writer thread ends, after which a send hands the row back.
class ProgrammeResultChannel {
public:
    std::expected<void, storage::ProgramResultRecord> send(storage::ProgramResultRecord record);
    // Waits for the next row; none once sending is closed and nothing is left.
    std::optional<storage::ProgramResultRecord> receive();

    void close_sending();
    void close_receiving();
    bool sending_closed() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<storage::ProgramResultRecord> queue_;
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
};

// The kernel's end: dropping it closes the channel for sending.
class ProgrammeResultSender {
public:
    explicit ProgrammeResultSender(std::shared_ptr<ProgrammeResultChannel> channel) : channel_(std::move(channel)) {}
    ~ProgrammeResultSender() {
        if (channel_) channel_->close_sending();
    }
    ProgrammeResultSender(ProgrammeResultSender&& other) noexcept = default;
    ProgrammeResultSender& operator=(ProgrammeResultSender&& other) noexcept {
        if (this != &other) {
            if (channel_) channel_->close_sending();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ProgrammeResultSender(const ProgrammeResultSender&) = delete;
    ProgrammeResultSender& operator=(const ProgrammeResultSender&) = delete;

    std::expected<void, storage::ProgramResultRecord> send(storage::ProgramResultRecord record) {
        return channel_->send(std::move(record));
    }

private:
    std::shared_ptr<ProgrammeResultChannel> channel_;
};

// ---- the kernel's part ------------------------------------------------------------

// A result of a staged plan handed to the writer and not yet confirmed stored.
struct PendingResultWrite {
    std::string result_id;
    std::vector<ClosedRunRecord> records;
    std::uint32_t stint_index = 0;
    bool stored = false;
};

struct ProgrammeSettlement {
    // None while no writer runs; dropped at worker shutdown so the writer can end.
    std::optional<ProgrammeResultSender> writer;
    // Rows the writer could not take; kept for the life of the process.
    std::vector<storage::ProgramResultRecord> retained;
    CircularBuffer<ClosedRunRecord> staged{kStagedRecordCapacity};
    std::deque<PendingResultWrite> pending_writes;
    CircularBuffer<ClosedRunRecord> stored_runs{kStoredRunRecordCapacity};
    // Stamps the rows' close and creation times.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
};

// What the kernel step keeps of the live session for the rows it builds.
struct ProgrammeSessionTexts {
    std::uint8_t simulator = kNoSimulator;
    std::optional<std::string> car;
    std::optional<std::string> track;
};

// The hand-off proper: each stint result becomes a row that is sent to the
// writer or retained; the other records are filed (staged or stored).
void settle_closed_programme_runs(std::vector<ClosedRunRecord> records, const ProgrammeRunState& run,
                                  const ProgrammeSessionTexts& session, ProgrammeSettlement& settlement);

}  // namespace zv::kernel
