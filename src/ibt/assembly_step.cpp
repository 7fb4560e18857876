/*
 * Moves each group's session into one list, in group order, and ties it to the file row; the
 * groups are left holding moved-from sessions.
 */
#include "ibt/assembly_step.hpp"

#include <utility>

namespace zv::ibt {

std::vector<telemetry::ProcessedSession> assemble_ibt_sessions(std::vector<IbtSessionGroup>& groups,
                                                               const std::optional<std::string>& file_id,
                                                               const std::optional<std::string>& previous_session) {
    std::vector<telemetry::ProcessedSession> sessions;
    sessions.reserve(groups.size());
    for (IbtSessionGroup& group : groups) {
        telemetry::ProcessedSession& session = sessions.emplace_back(std::move(group.session));
        session.source_file_id = file_id;
        // The size is 1 only right after the first group's session goes in.
        if (sessions.size() == 1) session.previous_session_id = previous_session;
    }
    return sessions;
}

}  // namespace zv::ibt
