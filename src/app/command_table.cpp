#include "app/command_table.hpp"

#include "app/dashboard/commands.hpp"
#include "app/deck_device_commands.hpp"
#include "app/exercise_commands.hpp"
#include "app/overlay_window_commands.hpp"
#include "app/in_place_commands.hpp"
#include "app/preparation_commands.hpp"
#include "app/services.hpp"
#include "app/system_commands.hpp"
#include "app/ui_zoom_commands.hpp"
#include "commands/command_services.hpp"
#include "engineer/connection_commands.hpp"
#include "observation/live_services.hpp"
#include "overlays/controller/overlay_commands.hpp"
#include "overlays/delivery/display_commands.hpp"
#include "overlays/editor/editor_command_rows.hpp"
#include "overlays/proposals/proposal_command_rows.hpp"
#include "programmes/commands.hpp"
#include "voice/voice_commands.hpp"
#include "voice/deck_audio_commands.hpp"

#include <algorithm>
#include <deque>

namespace zv::app {

namespace {

// A feature's rows, each run on `part` of the services and needing what the
// feature's row needs of that part. The needs are kept as long as the table,
// which is never destroyed.
template <class F>
void add_feature_rows(std::vector<CommandRow>& rows, std::span<const ipc::CommandRowOf<F>> feature, F Services::*part) {
    static std::deque<std::vector<CommandNeed>> kept_needs;
    for (const auto& row : feature) {
        std::vector<CommandNeed>& needs = kept_needs.emplace_back();
        for (const auto& need : row.needs) {
            needs.push_back({need.what, [held = need.held, part](const Services& s) { return held(s.*part); }});
        }
        rows.push_back({row.name, row.owner, row.execution,
                        [entry = row.entry, part](Services& s, Invocation&& inv) { entry(s.*part, std::move(inv)); },
                        row.doc, needs});
    }
}

bool name_before(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return a.size() < b.size();
    return a.compare(b) < 0;
}

}  // namespace

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    std::sort(rows_.begin(), rows_.end(),
              [](const CommandRow& a, const CommandRow& b) { return name_before(a.name, b.name); });
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                                     [](const CommandRow& row, std::string_view n) { return name_before(row.name, n); });
    if (it == rows_.end() || it->name.size() != name.size() || it->name != name) return nullptr;
    return &*it;
}

const CommandTable& command_table() {
    static const CommandTable table([] {
        constexpr CommandOwner kWindowOwner = CommandOwner::app_services;
        std::vector<CommandRow> rows = {
            {"get_autostart_enabled", kWindowOwner, ExecutionClass::in_place, get_autostart_enabled,
             {.summary = "Whether the program starts at log-on.", .answer = "bool; rejects with an error text"}},
            {"get_main_window_minimized", kWindowOwner, ExecutionClass::in_place, get_main_window_minimized,
             {.summary = "Whether the calling window is minimised.", .answer = "bool"}},
            {"get_main_window_shown", kWindowOwner, ExecutionClass::in_place, get_main_window_shown,
             {.summary = "Whether the calling window is shown.", .answer = "bool"}},
            {"quit_app", kWindowOwner, ExecutionClass::in_place, quit_app,
             {.summary = "Asks the program to quit in order (exit code 0).", .answer = "null"}},
        };
        add_feature_rows(rows, commands::command_rows(), &Services::commands);
        for (auto& row : system_command_rows()) rows.push_back(row);
        for (auto& row : ui_zoom_command_rows()) rows.push_back(row);
        add_feature_rows(rows, programmes::programme_command_rows(), &Services::programmes);
        add_feature_rows(rows, programmes::programme_suggestion_command_rows(), &Services::programmes);
        add_feature_rows(rows, programmes::programme_status_command_rows(), &Services::programmes);
        add_feature_rows(rows, programmes::programme_action_command_rows(), &Services::programmes);
        add_feature_rows(rows, programmes::programme_activation_command_rows(), &Services::programmes);
        for (auto& row : dashboard_command_rows()) rows.push_back(row);
        for (auto& row : deck_device_command_rows()) rows.push_back(row);
        add_feature_rows(rows, observation::live_command_rows(), &Services::live);
        add_feature_rows(rows, overlays::overlay_command_rows(), &Services::overlays);
        add_feature_rows(rows, overlays::overlay_proposal_command_rows(), &Services::overlays);
        add_feature_rows(rows, overlays::overlay_editor_command_rows(), &Services::overlays);
        add_feature_rows(rows, overlays::overlay_display_command_rows(), &Services::overlays);
        for (auto& row : preparation_command_rows()) rows.push_back(row);
        for (auto& row : exercise_command_rows()) rows.push_back(row);
        for (auto& row : overlay_window_command_rows()) rows.push_back(row);
        add_feature_rows(rows, engineer::engineer_command_rows(), &Services::engineer);
        add_feature_rows(rows, voice::native_voice_command_rows(), &Services::voice);
        add_feature_rows(rows, voice::deck_audio_command_rows(), &Services::voice);
        return rows;
    }());
    return table;
}

std::vector<CommandRow> needing(std::span<const CommandNeed> needs, std::vector<CommandRow> rows) {
    for (auto& row : rows) row.needs = needs;
    return rows;
}

std::expected<std::shared_ptr<const BoundCommands>, std::string> bind_commands(const CommandTable& table,
                                                                                Services& services) {
    for (const CommandRow& row : table.rows()) {
        for (const CommandNeed& need : row.needs) {
            if (!need.held(services)) return std::unexpected("command " + std::string(row.name) + " lacks " +
                                                             std::string(need.what));
        }
    }
    return std::make_shared<const BoundCommands>(BoundCommands{table, services});
}

bool CommandDispatcher::dispatch(Invocation&& inv) const {
    const auto bound = bound_.load();
    const CommandTable& table = bound ? bound->table : table_;
    const CommandRow* row = table.find(inv.command);
    if (row == nullptr) return false;
    row->entry(bound ? bound->services : services_, std::move(inv));
    return true;
}

}  // namespace zv::app
