/*
 * Joins the command rows of the separate areas into one table and gives the id of the analysis
 * workspace.
 */
#include "commands/command_rows.hpp"

#include "commands/command_services.hpp"

namespace zv::commands {

core::Uuid analysis_workspace_id(const CommandServices& services) {
    auto workspace = services.analysis.workspace.get();
    // An unfilled slot and an identity without a workspace both give the default id, so a caller
    // cannot tell the two apart.
    if (!workspace || !workspace->identity.workspace) return core::Uuid{};
    return *workspace->identity.workspace;
}

std::span<const CommandRow> command_rows() {
    // Built on the first call, once even when threads race for it, and then kept, so the returned
    // span stays valid between calls.
    static const std::vector<CommandRow> all = [] {
        std::vector<CommandRow> gathered;
        for (auto area : {rows::file_command_rows, rows::account_command_rows, rows::session_command_rows, rows::reset_command_rows,
                          rows::deletion_command_rows, rows::feedback_command_rows, rows::history_command_rows,
                          rows::history_read_command_rows, rows::history_metadata_command_rows,
                          rows::analysis_index_command_rows, rows::lap_command_rows, rows::imported_save_command_rows,
                          rows::reference_command_rows, rows::exercise_command_rows, rows::cloud_history_command_rows, rows::sync_command_rows,
                          rows::race_command_rows, rows::programme_result_command_rows, rows::system_command_rows,
                          rows::update_command_rows}) {
            // Rows keep the order of the areas above, then their order within the area.
            for (auto& row : area()) gathered.push_back(row);
        }
        return gathered;
    }();
    return all;
}

}  // namespace zv::commands
