#pragma once

// The stored results of closed practice-programme stints to the backend, one
// request each, at most 50 per cycle, oldest first. Each answer is written
// back to its row (uploaded, its session deleted in the cloud, refused for
// good, or still pending) and every step of a result's way is recorded as a
// rig diagnostic.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/rig_diagnostic.hpp"
#include "storage/programmes/program_results.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kProgramResultUploadPath = "/functions/v1/desktop-sync-program-result";
// A body longer than this is refused here, without a request.
inline constexpr std::size_t kProgramResultBodyLimit = 262'144;

// One element of a 2xx answer.
struct ProgramResultAck {
    std::string id;
    std::optional<bool> preparation_linked;
    bool orphaned = false;

    friend bool operator==(const ProgramResultAck&, const ProgramResultAck&) = default;
};

// A JSON array of objects with a text "id", an optional boolean or null
// "preparation_linked" and an optional boolean "orphaned"; other members
// are ignored. Anything else makes the whole body unreadable.
std::optional<std::vector<ProgramResultAck>> parse_program_result_acks(std::string_view body);

// Gives an outcome object's "evidence" object the result's session as
// "sourceSessionId" and a "digest" computed afresh over the rest; any other
// shape stays as it is.
void restamp_outcome_evidence(core::Json& outcome, std::string_view session_id);

// The compact body of one result with the session it is linked to, every
// object's members in ascending byte order; none when the stored plan or
// outcome is not JSON.
std::optional<std::string> program_result_body(const storage::ProgramResultRecord& row, std::string_view session_id);

// The record of one step of a result: its simulator and the hashed
// activation, result and run identifiers.
core::RigDiagnostic programme_result_rig_diagnostic(const storage::ProgramResultRecord& row, core::RigReason reason);

// Sets the refusal text of a waiting result; a failure is logged, never returned.
core::async::Task<void> mark_programme_result_rejected(SyncService& service, std::string result_id,
                                                       std::string reason);

// Links unlinked results to their sessions, then sends the signed-in
// account's ready results of sessions outside `held` (and outside those
// whose children wait for a restart or whose cloud identity must be
// rewritten first). Success also when single results failed; an error means
// the pass ended early: a database failure before any request, a transport
// failure, an answer that concerns every request, or Cancelled.
core::async::Task<std::expected<void, SyncError>> upload_programme_results(SyncService& service,
                                                                           std::string access_token,
                                                                           std::set<std::string> held);

}  // namespace zv::sync
