#pragma once

// The rows behind the two one-time corrections of stored iRacing sessions.
// Session starts: which sessions came from which .ibt file, the guarded
// rewrite of one session's start, how far an unfinished correction got, and
// the marker that the correction has finished (start_backfill_done, which reads it, lives with the file rows).
// Race facts: the files whose races still lack a grid source, the stored
// session a re-read session group belongs to, and its stored facts.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// One iRacing session and one .ibt file it is linked to.
struct IbtSessionSource {
    std::string session_id;
    std::string file_path;
    std::string started_at;  // as stored

    friend bool operator==(const IbtSessionSource&, const IbtSessionSource&) = default;
};

// The (session, file) pairs after the cursor pair in (id, path) order, linked
// either through source_file_sessions or through the file row's session_id,
// each pair once; at most `limit` rows. An empty cursor starts at the top.
Result<std::vector<IbtSessionSource>> list_ibt_session_sources_page(Connection& connection,
                                                                    std::string_view cursor_id,
                                                                    std::string_view cursor_path,
                                                                    std::uint32_t limit);

// Rewrites started_at only while the session is still an iRacing session with
// `old_start` (and the new start differs), queueing it for upload again unless
// the cloud removed it. The number of rows changed (0 or 1).
Result<int> correct_session_start(Connection& connection, std::string_view session_id, std::string_view old_start,
                                  std::string_view new_start);

// Records when the correction finished (and lets its cursor go). Without a
// settings row nothing is recorded and the correction runs again at the next start.
Result<void> mark_start_backfill_done(Connection& connection, std::string_view time_text);

// How far an unfinished correction got: every (session, file) pair up to and
// including this one has been dealt with. Empty when it has not started.
struct StartCorrectionCursor {
    std::string session_id;
    std::string file_path;

    friend bool operator==(const StartCorrectionCursor&, const StartCorrectionCursor&) = default;
};

// The stored cursor; empty without one or without a settings row.
Result<StartCorrectionCursor> stored_start_correction_cursor(Connection& connection);
// Without a settings row nothing is stored, as with the done marker.
Result<void> store_start_correction_cursor(Connection& connection, const StartCorrectionCursor& cursor);

// A processed .ibt file with stored race sessions whose facts carry no grid
// source (or that have no facts at all).
struct RaceFactsCandidateFile {
    std::string file_id;
    std::string file_path;
    std::string newest_started_at;  // of its qualifying sessions

    friend bool operator==(const RaceFactsCandidateFile&, const RaceFactsCandidateFile&) = default;
};

// Ready files linked to iRacing race sessions of `account` that are not
// removed in the cloud and whose facts lack "positions.gridSource"; newest
// race first (ties by file id); at most `limit`.
Result<std::vector<RaceFactsCandidateFile>> race_facts_candidate_files(Connection& connection,
                                                                       const AccountScope& account,
                                                                       std::uint32_t limit);

// What a stored session is recognised by when its file is read again.
struct StoredSessionIdentity {
    std::string track_name;
    std::string car_name;
    std::string session_type;
    std::string started_at;  // RFC 3339 text as stored
    std::optional<std::int64_t> subsession_id;  // absent: any
    std::string sim;
};

// The session of `account`, not removed in the cloud, with that identity and
// linked to the file (by source_file_sessions or by the file row); none when
// there is no such session.
Result<std::optional<std::string>> find_file_session(Connection& connection, const StoredSessionIdentity& identity,
                                                     const AccountScope& account, std::string_view file_id);

// The stored facts text of a session, none without a row.
Result<std::optional<std::string>> stored_race_facts(Connection& connection, std::string_view session_id);

// An uploaded session (1) waits for upload again (0); 0 and 2 stay. Rows changed.
Result<int> queue_uploaded_session_again(Connection& connection, std::string_view session_id);

}  // namespace zv::storage
