#pragma once

// The engineer's reads of stored laps, local or cloud. Both go through one
// per-selector read (`read_engineer_context_lap`): the lap host's
// `read_divuved_lap` under the turn's budget, the lap's digest and the live
// account held against the selector, and the lap's source references taken
// from what was read. On top of it sit the two requests the engineer makes:
// `read_engineer_context_laps`, the replies of a turn's laps, and
// `read_engineer_lap`, the verified read, which proves every source again
// (cloud laps against the account's cloud manifest and a fresh read of their
// companion; every lap against this computer's database while holding the
// single lap reader) before it answers. Either answers for every lap or
// refuses the whole request with one engineer error code.

#include "engineer/engineer_lap_evidence.hpp"
#include "history/lap_reply.hpp"
#include "history/lap_request.hpp"
#include "history/session_manifest.hpp"
#include "commands/history/lap_host.hpp"
#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "engineer/engineer_scope.hpp"
#include "storage/connection.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {

// The most laps one verified read takes.
inline constexpr std::size_t kMaxEngineerLapSelectors = 8;

// The points of the trace of the whole lap each engineer lap read builds.
inline constexpr std::uint64_t kEngineerTracePoints = 16;

// One lap read for the engineer: the lap host's whole result (reply, record,
// reference, the lap's trace block) and the lap's source references.
struct EngineerLapRead {
    LapReadResult read;
    std::vector<sync::LapSourceRef> sources;
};

// The read of one selector under the live scope and the turn's budget: the
// read's result, or the reason text it was refused with.
core::async::Task<std::expected<EngineerLapRead, std::string>> read_engineer_context_lap(
    LapReadServices services, core::OwnerScope live, history::LapContextSelector selector,
    telemetry::ReadBudget budget);

// The turn's laps, one reply per selector in order, read one after another
// after the turn's scope was found still live; the first lap that cannot be
// read ends the request (its reason is only logged).
core::async::Task<std::expected<std::vector<history::LapReadReply>, engineer::EngineerErrorCode>>
read_engineer_context_laps(LapReadServices services, engineer::EngineerScope turn,
                           std::vector<history::LapContextSelector> selectors, telemetry::ReadBudget budget);

// The source references of the verified laps, one list per selector in
// order, and the evidence of the selection when one was asked for.
struct EngineerLapSources {
    std::vector<std::vector<sync::LapSourceRef>> sources;
    std::optional<engineer::EngineerLapEvidence> analysis;
};

// The selection's kind must be one the lap evidence builds and its positions
// fit it (engineer::check_evidence_request); invalid request otherwise,
// proceed when it fits.
engineer::EngineerErrorCode check_lap_analysis_selection(const engineer::LapAnalysisSelection& selection,
                                                         std::size_t selectors);

// The code a failed evidence build answers with: its own number.
engineer::EngineerErrorCode engineer_code_of(engineer::EvidenceFailure failure);

// One session of the selected local laps as read for the evidence: its
// manifest, or none when its rows could not be read (another account's
// session, a removed one, rows that do not read).
struct EngineerSessionRead {
    core::Uuid session_id;
    std::optional<history::SessionManifest> manifest;
};

// Each session read once, in order, with `read_session_manifest` under the
// read's scope (`live` the current one) and the budget. A spent budget or a
// moved account ends the reads with its code; any other failure leaves that
// session without rows. Blocking, with the database lock held.
std::expected<std::vector<EngineerSessionRead>, engineer::EngineerErrorCode> read_engineer_lap_sessions(
    storage::Connection& connection, const std::vector<core::Uuid>& sessions, const core::OwnerScope& scope,
    const core::OwnerScope& live, const telemetry::ReadBudget& budget);

// The verified read of up to eight laps; never a partial result.
core::async::Task<std::expected<EngineerLapSources, engineer::EngineerErrorCode>> read_engineer_lap(
    LapReadServices services, engineer::EngineerScope turn, std::vector<history::LapContextSelector> selectors,
    std::optional<engineer::LapAnalysisSelection> selection, telemetry::ReadBudget budget);

// The verified read first (its result dropped), then the replies of the
// turn's laps.
core::async::Task<std::expected<std::vector<history::LapReadReply>, engineer::EngineerErrorCode>>
read_engineer_context_laps_checked(LapReadServices services, engineer::EngineerScope turn,
                                   std::vector<history::LapContextSelector> selectors, telemetry::ReadBudget budget);

// Whether the cloud manifest confirms a cloud lap's reference: the lap and
// its session listed as such, the lap under that session, neither removed,
// the same simulator, owners that agree, the same metadata revision and the
// lap's telemetry present.
bool manifest_confirms_source(const telemetry::CatalogueSnapshot& manifest, const sync::LapSourceRef& source);

// Every source once more against this computer's database, in order: a
// cloud lap not marked removed from the cloud; a local lap's stored blob
// with its digest and, when the reference names one, its rebuilt companion
// with its digest. Then the budget. Runs on the blocking pool.
std::expected<std::vector<std::vector<sync::LapSourceRef>>, engineer::EngineerErrorCode> verify_engineer_lap_sources(
    std::vector<std::vector<sync::LapSourceRef>> sources, storage::Connection& connection,
    const core::OwnerScope& scope, const telemetry::ReadBudget& budget);

}  // namespace zv::commands
