#pragma once

// The commands' rows by area, gathered by `command_rows`, and what more than
// one area's rows reach.

#include "commands/history/lap_host.hpp"
#include "commands/row_support.hpp"

#include <expected>
#include <vector>

namespace zv::commands::rows {

std::vector<CommandRow> file_command_rows();
std::vector<CommandRow> account_command_rows();
std::vector<CommandRow> session_command_rows();
std::vector<CommandRow> reset_command_rows();
std::vector<CommandRow> deletion_command_rows();
std::vector<CommandRow> feedback_command_rows();
std::vector<CommandRow> history_command_rows();
std::vector<CommandRow> history_read_command_rows();
std::vector<CommandRow> history_metadata_command_rows();
std::vector<CommandRow> analysis_index_command_rows();
std::vector<CommandRow> lap_command_rows();
std::vector<CommandRow> imported_save_command_rows();
std::vector<CommandRow> reference_command_rows();
std::vector<CommandRow> exercise_command_rows();
std::vector<CommandRow> cloud_history_command_rows();
std::vector<CommandRow> sync_command_rows();
std::vector<CommandRow> race_command_rows();
std::vector<CommandRow> programme_result_command_rows();
std::vector<CommandRow> system_command_rows();
std::vector<CommandRow> update_command_rows();

// What a lap read of `call` reaches: the application state and the lap host,
// managed from start-up, and the workspace identity, which may be
// unavailable (the read answers that).
std::expected<LapReadServices, Json> lap_read_services(const CommandServices& services, const Invocation& call);

}  // namespace zv::commands::rows
