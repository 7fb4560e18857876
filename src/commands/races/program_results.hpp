#pragma once

// The front end's lists of stored programme results: those linked to one
// session, and the account's results still linked to no session an hour
// after they closed. Both link what can be linked first.

#include "commands/command_reply.hpp"
#include "commands/local_read.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "storage/programmes/program_results.hpp"

#include <string>

namespace zv::commands {

// One stored result as the front end reads it; `practice_type` is the
// activation's, and `identity_pending` says the session's cloud identity
// must change before the result can go up.
core::Json programme_result_view_json(const storage::ProgramResultRecord& row,
                                      const std::optional<std::string>& practice_type, bool identity_pending);

core::async::Task<CommandReply> program_results_for_session(LocalRead local, std::string session_id);
core::async::Task<CommandReply> program_unlinked_results(LocalRead local);

}  // namespace zv::commands
