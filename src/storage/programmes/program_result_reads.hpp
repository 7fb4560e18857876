#pragma once

// How stored programme results leave the database: the lists the programme
// and preparation commands show, the page the upload step sends, their
// upload state, and the car/track/layout identity a session presents to the
// cloud for its results. Callers link results to sessions first.

#include "core/clock.hpp"
#include "core/source_identity.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/programmes/program_results.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// At most this many results go up in one upload page.
inline constexpr std::int64_t kProgramUploadPageSize = 50;

// A session whose cloud identity must be rewritten before its results go up.
struct PendingIdentitySession {
    std::string session_id;
    std::string sim;
    core::SourceIdentityParts parts;
    bool session_uploaded = false;  // the session itself has is_synced 1

    friend bool operator==(const PendingIdentitySession&, const PendingIdentitySession&) = default;
};

// ---- lists ----
// A stored opened_at or closed_at that is not RFC 3339 fails the whole list
// with an error naming the column.

// The session's results, grouped by live session (the one that opened first
// first); signed out, only for sessions that belong to no account.
Result<std::vector<ProgramResultRecord>> session_program_results(Connection& connection, std::string_view session_id,
                                                                 const std::optional<AccountScope>& scope);
// Unlinked results of the account's activations closed at or before `before`, newest first.
Result<std::vector<ProgramResultRecord>> unlinked_program_results(Connection& connection, std::string_view owner,
                                                                  std::string_view environment, core::WallTime before,
                                                                  std::int64_t limit);
// The preparation's results of the account, not removed in the cloud, newest first.
Result<std::vector<ProgramResultRecord>> preparation_program_results(Connection& connection,
                                                                     std::string_view preparation_id,
                                                                     std::string_view owner,
                                                                     std::string_view environment,
                                                                     std::int64_t limit);
// The next page to upload: linked, not rejected, of the account's sessions the
// cloud accepted and has not removed, outside `held_session_ids`, and not of
// an activation that names another account.
Result<std::vector<ProgramResultRecord>> program_results_ready_for_upload(
    Connection& connection, std::string_view owner, std::string_view environment,
    std::span<const std::string> held_session_ids);

// ---- upload state; each returns the rows changed ----

// 0 -> 1 while the result's session is not removed in the cloud.
Result<int> mark_program_result_uploaded(Connection& connection, std::string_view id);
// 0 -> 2.
Result<int> mark_program_result_never_upload(Connection& connection, std::string_view id);
// Sets the rejection text while the result waits (is_synced 0); whether it did.
Result<bool> reject_program_result(Connection& connection, std::string_view id, std::string_view reason);

// ---- identity ----

Result<std::optional<std::string>> session_cloud_source_identity(Connection& connection, std::string_view session_id);
// The three ids of a version-2 evidence's Le Mans Ultimate combo; pure.
std::optional<core::SourceIdentityParts> outcome_lmu_identity(std::string_view sim, std::string_view outcome_json);
// iRacing: the numeric car and track ids; Le Mans Ultimate: the session's
// source ids, else the combo of its first uploadable version-2 result.
Result<std::optional<core::SourceIdentityParts>> session_program_identity(Connection& connection,
                                                                          std::string_view session_id);
// The account's sessions whose waiting results carry a Le Mans Ultimate
// identity that differs from the session's stored cloud identity.
Result<std::vector<PendingIdentitySession>> pending_program_result_uploads(Connection& connection,
                                                                           std::string_view owner,
                                                                           std::string_view environment);

}  // namespace zv::storage
