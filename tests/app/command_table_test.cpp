/*
 * Checks the command table and the dispatcher that routes a named call to its entry. A literal
 * list of the commands acts as the reference: the real table's rows are compared with it, and full
 * tables are built from it to test lookup and routing without depending on which rows the real
 * table holds. The CommandClasses fixture then sends calls through one-row tables to see when
 * in-place and task entries answer, how bad arguments are refused and how errors and exceptions
 * reach the caller. The last part covers services that have not been placed yet. Each simulated
 * call carries its answer through a responder, so most tests judge a dispatch by what that
 * responder receives.
 */
#include "app/command_table.hpp"

#include "app/in_place_commands.hpp"
#include "core/async_impl.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <stdexcept>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// One line of the reference list. It repeats by hand what a row of the real table declares, so a
// change of owner or execution class in the table fails the comparison until the list is changed
// as well.
struct ListedCommand {
    std::string_view name;
    // Compared with the numeric value of the row's CommandOwner, and cast back to that type when a
    // table is built from the list, so renumbering the enum breaks the comparison even if no row
    // was edited.
    std::uint8_t owner;
    // True must match ExecutionClass::in_place on the row. The tests treat every other row as a
    // task.
    bool in_place;
};

// Every IPC command of the application with its owning subsystem and whether
// it is answered in place. The table holds the rows of those built so far.
constexpr ListedCommand kAllCommands[] = {
    {"check_iracing_config_cmd", 4, false},
    {"check_iracing_telemetry_flags_cmd", 4, false},
    {"estimate_ibt_laps", 4, false},
    {"get_account_identity", 4, false},
    {"get_discovered_file_ids_by_date_range", 4, false},
    {"get_files_by_date_range", 4, false},
    {"get_ibt_file_counts", 4, false},
    {"get_ibt_files", 4, false},
    {"get_ibt_files_paginated", 4, false},
    {"get_ibt_settings", 4, false},
    {"get_ibt_status", 4, false},
    {"get_iracing_config_instructions", 4, false},
    {"get_processed_ibt_files", 4, false},
    {"get_telemetry_directory", 4, false},
    {"mark_file_list_seen", 4, false},
    {"process_ibt_file", 4, false},
    {"process_ibt_files", 4, false},
    {"refresh_session_analysis", 4, false},
    {"retry_failed_ibt_files", 4, false},
    {"retry_stalled_file", 4, false},
    {"scan_ibt_folder", 4, false},
    {"set_ibt_settings", 4, false},
    {"skip_all_discovered_files", 4, false},
    {"skip_ibt_files", 4, false},
    {"sync_ibt_files", 4, false},
    {"unskip_ibt_files", 4, false},
    {"check_lmu_config_cmd", 5, false},
    {"get_lmu_config_instructions", 5, false},
    {"get_lmu_file_counts", 5, false},
    {"get_lmu_files_paginated", 5, false},
    {"get_lmu_settings", 5, false},
    {"get_lmu_status", 5, false},
    {"get_lmu_telemetry_directory", 5, false},
    {"mark_lmu_file_list_seen", 5, false},
    {"pause_lmu_batch", 5, false},
    {"process_lmu_file", 5, false},
    {"process_lmu_files", 5, false},
    {"prune_missing_lmu_files", 5, false},
    {"resume_lmu_batch", 5, false},
    {"retry_failed_lmu_files", 5, false},
    {"scan_lmu_folder", 5, false},
    {"set_lmu_settings", 5, false},
    {"skip_all_discovered_lmu_files", 5, false},
    {"skip_lmu_files", 5, false},
    {"unskip_lmu_files", 5, false},
    {"get_live_analysis_blocks", 6, false},
    {"get_live_competition", 6, false},
    {"get_live_observed_population", 6, false},
    {"get_live_scoring_spatial_window", 6, false},
    {"get_live_snapshot", 6, false},
    {"get_live_strategy", 6, false},
    {"get_lmu_overlay_support", 6, false},
    {"select_live_source", 6, false},
    {"set_live_enabled", 6, false},
    {"apply_live_strategy_policy", 7, false},
    {"clear_live_objective", 7, false},
    {"clear_live_strategy_policy", 7, false},
    {"get_live_objective", 7, false},
    {"get_live_strategy_policy", 7, false},
    {"set_live_objective", 7, false},
    {"ack_divuved_imported_lap_save_terminal", 8, false},
    {"cancel_divuved_imported_lap_save", 8, false},
    {"cleanup_divuved_imported_lap_save", 8, false},
    {"execute_divuved_imported_lap_save", 8, false},
    {"get_divuved_analysis_index", 8, false},
    {"get_divuved_analysis_lap", 8, false},
    {"get_divuved_history_detail", 8, false},
    {"get_divuved_history_metadata", 8, false},
    {"get_divuved_history_samples", 8, false},
    {"get_divuved_history_trace", 8, false},
    {"list_divuved_imported_lap_save_operations", 8, false},
    {"prepare_divuved_imported_lap_save", 8, false},
    {"status_divuved_imported_lap_save", 8, false},
    {"adopt_unowned_session", 9, false},
    {"adopt_unowned_sessions", 9, false},
    {"cancel_operation", 9, false},
    {"cancel_sync", 9, false},
    {"dismiss_orphan_session", 9, false},
    {"force_resync_all", 9, false},
    {"get_autostart_enabled", 9, true},
    {"get_cloud_laps_for_session", 9, false},
    {"get_cloud_session_history", 9, false},
    {"get_connectivity_status", 9, false},
    {"get_db_stats", 9, false},
    {"get_deleted_session_history", 9, false},
    {"get_laps_for_session", 9, false},
    {"get_main_window_minimized", 9, true},
    {"get_main_window_shown", 9, true},
    {"get_operation_progress", 9, false},
    {"get_orphan_sessions", 9, false},
    {"get_session_history", 9, false},
    {"get_session_history_paginated", 9, false},
    {"get_status", 9, false},
    {"get_sync_state", 9, false},
    {"get_unowned_sessions", 9, false},
    {"log_divuved_viewer_diagnostic", 9, true},
    {"nuclear_reset", 9, false},
    {"open_external_url", 9, true},
    {"open_telemetry_directory", 9, false},
    {"pause_sync", 9, false},
    {"quit_app", 9, true},
    {"reprocess_session", 9, false},
    {"requeue_orphan_session", 9, false},
    {"resume_sync", 9, false},
    {"retry_stuck_uploads", 9, false},
    {"select_directory", 9, false},
    {"set_auto_sync_paused", 9, false},
    {"set_autostart_enabled", 9, true},
    {"set_processing_paused", 9, false},
    {"set_tray_language", 9, false},
    {"trigger_sync", 9, false},
    {"validate_telemetry_directory", 9, false},
    {"verify_sync_full", 9, false},
    {"verify_sync_health", 9, false},
    {"check_auth", 11, false},
    {"confirm_session", 11, false},
    {"delete_lap", 11, false},
    {"delete_session", 11, false},
    {"delete_sessions_bulk", 11, false},
    {"get_token_state", 11, false},
    {"logout", 11, false},
    {"poll_device_auth", 11, false},
    {"preview_telemetry_deletion", 11, false},
    {"start_device_auth", 11, false},
    {"submit_feedback", 11, false},
    {"get_divuved_imported_reference", 12, false},
    {"get_divuved_public_reference", 12, false},
    {"apply_divuved_historical_share", 13, false},
    {"cancel_divuved_historical_page", 13, false},
    {"get_divuved_historical_asset", 13, false},
    {"get_divuved_historical_page", 13, false},
    {"list_divuved_analysis_local_laps", 13, false},
    {"list_divuved_analysis_local_sessions", 13, false},
    {"mutate_divuved_historical_calendar", 13, false},
    {"ack_divuved_historical_exercise", 14, false},
    {"cancel_divuved_historical_setup", 14, false},
    {"execute_divuved_historical_exercise", 14, false},
    {"get_divuved_historical_exercise_pending", 14, false},
    {"get_divuved_historical_exercise_status", 14, false},
    {"get_divuved_historical_setup", 14, false},
    {"prepare_divuved_historical_exercise", 14, false},
    {"save_divuved_historical_comparison", 14, false},
    {"get_matching_races", 16, false},
    {"get_race_programme", 16, false},
    {"link_session_to_race", 16, false},
    {"list_races", 16, false},
    {"live_conditions", 16, false},
    {"lmu_preparation_diagnostics", 16, false},
    {"program_results_for_preparation", 16, false},
    {"program_action", 18, false},
    {"program_activate", 18, false},
    {"program_bindings_detect", 18, false},
    {"program_bindings_get", 18, false},
    {"program_bindings_set", 18, false},
    {"program_dismiss_suggestion", 18, false},
    {"program_plan_view", 18, true},
    {"program_results_for_session", 18, false},
    {"program_status", 18, false},
    {"program_unlinked_results", 18, false},
    {"arm_divuved_overlays", 22, true},
    {"change_overlay_scene", 22, false},
    {"change_overlay_scenes", 22, false},
    {"get_overlay_displays", 22, false},
    {"get_overlay_runtime_status", 22, true},
    {"get_overlay_scenes", 22, false},
    {"get_overlay_scenes_notice", 22, false},
    {"hide_divuved_overlays", 22, true},
    {"reset_overlay_perf", 22, true},
    {"show_overlay_probe", 22, false},
    {"accept_overlay_proposal", 23, false},
    {"begin_overlay_edit", 23, false},
    {"commit_overlay_edit", 23, false},
    {"discard_overlay_edit", 23, false},
    {"discard_overlay_proposal", 23, false},
    {"get_overlay_edit_state", 23, false},
    {"get_overlay_proposal", 23, false},
    {"get_overlay_proposals", 23, false},
    {"get_pending_overlay_proposals", 23, false},
    {"take_overlay_hotkey_refusal", 23, false},
    {"undo_overlay_edit", 23, false},
    {"update_overlay_edit", 23, false},
    {"cancel_native_voice", 25, true},
    {"cancel_native_voice_model", 25, true},
    {"configure_native_deck_audio", 25, false},
    {"configure_native_deck_radar", 25, false},
    {"configure_native_voice", 25, true},
    {"detect_native_voice_binding", 25, true},
    {"disable_native_deck_audio", 25, true},
    {"disable_native_voice", 25, true},
    {"get_native_deck_audio_notice_preference", 25, true},
    {"get_native_deck_audio_state", 25, true},
    {"get_native_deck_audio_voices", 25, false},
    {"get_native_deck_driver_address", 25, true},
    {"get_native_deck_press_sounds", 25, true},
    {"get_native_deck_radar_devices", 25, false},
    {"get_native_deck_radar_state", 25, true},
    {"get_native_deck_radio_effects", 25, true},
    {"get_native_deck_telemetry_notice_preference", 25, true},
    {"get_native_voice_delivery_state", 25, true},
    {"get_native_voice_devices", 25, false},
    {"get_native_voice_messages", 25, true},
    {"get_native_voice_model", 25, true},
    {"get_native_voice_state", 25, true},
    {"import_native_voice_model", 25, false},
    {"install_native_voice_model", 25, false},
    {"interrupt_native_voice", 25, true},
    {"listen_native_voice_message", 25, true},
    {"listen_native_voice_reply", 25, true},
    {"set_native_deck_audio_notice_preference", 25, false},
    {"set_native_deck_driver_address", 25, false},
    {"set_native_deck_press_sounds", 25, false},
    {"set_native_deck_radio_effects", 25, false},
    {"set_native_deck_telemetry_notice_preference", 25, false},
    {"set_native_voice_ptt", 25, true},
    {"test_native_deck_press_sound", 25, false},
    {"test_native_deck_radio_effects", 25, false},
    {"adjust_sim_pit_fuel", 26, false},
    {"adjust_sim_pit_pressure", 26, false},
    {"apply_sim_pit_fuel_plan", 26, false},
    {"execute_sim_chat_macro", 26, false},
    {"execute_sim_control", 26, false},
    {"export_sim_control_profiles", 26, false},
    {"get_deck_device_settings", 26, false},
    {"get_sim_chat_macros", 26, false},
    {"get_sim_control_bridge_status", 26, false},
    {"get_sim_controls", 26, false},
    {"get_sim_corner_names", 26, false},
    {"get_sim_crew_reports", 26, false},
    {"get_sim_pit_adjustments", 26, false},
    {"get_sim_pit_compound", 26, false},
    {"get_sim_pit_pressures", 26, false},
    {"get_sim_pit_tyre_selection", 26, false},
    {"get_sim_telemetry_logging", 26, false},
    {"import_sim_control_profiles", 26, false},
    {"mutate_sim_control_profile", 26, false},
    {"mutate_sim_corner_names", 26, false},
    {"pair_sim_control_bridge", 26, false},
    {"preview_sim_control_profiles_import", 26, false},
    {"preview_sim_engineer_audio", 26, false},
    {"preview_sim_radar_audio", 26, false},
    {"revoke_sim_control_bridge", 26, false},
    {"save_sim_control_profiles_export", 26, false},
    {"select_sim_pit_compound", 26, false},
    {"select_sim_pit_tyres", 26, false},
    {"set_sim_chat_macro_label", 26, false},
    {"set_sim_control_binding", 26, false},
    {"set_sim_engineer_auto_read", 26, false},
    {"set_sim_pit_fuel_plan", 26, false},
    {"set_sim_pointer_position", 26, false},
    {"speak_sim_crew_report", 26, false},
    {"step_sim_engineer_volume", 26, false},
    {"step_sim_radar_volume", 26, false},
    {"toggle_sim_telemetry_logging", 26, false},
    {"update_deck_device_settings", 26, false},
    {"validate_deck_setup_patterns", 26, true},
    {"adjust_sim_replay_speed", 27, false},
    {"cycle_sim_camera", 27, false},
    {"cycle_sim_camera_number", 27, false},
    {"get_sim_cameras", 27, false},
    {"get_sim_replay_markers", 27, false},
    {"get_sim_replay_navigation", 27, false},
    {"get_sim_replay_transport", 27, false},
    {"mutate_sim_replay_marker", 27, false},
    {"navigate_sim_replay", 27, false},
    {"navigate_sim_replay_marker", 27, false},
    {"operate_sim_replay_marker", 27, false},
    {"save_sim_camera_sequence", 27, false},
    {"save_sim_marker_jump_playback", 27, false},
    {"seek_sim_replay_marker", 27, false},
    {"select_sim_camera", 27, false},
    {"select_sim_camera_after_marker", 27, false},
    {"set_sim_replay_mode", 27, false},
    {"cancel_engineer_cli_turn", 29, false},
    {"cancel_engineer_mcp_connection", 29, false},
    {"cancel_engineer_provider_connection", 29, false},
    {"create_engineer_conversation", 29, false},
    {"delete_all_engineer_conversations", 29, false},
    {"delete_engineer_conversation", 29, false},
    {"disconnect_engineer_mcp_connection", 29, false},
    {"export_engineer_setup_file", 29, false},
    {"finish_engineer_mcp_connection", 29, false},
    {"get_engineer_block", 29, false},
    {"get_engineer_cli_host", 29, false},
    {"get_engineer_cli_turn", 29, false},
    {"get_engineer_conversation", 29, false},
    {"get_engineer_exercise_resource", 29, false},
    {"get_engineer_mcp_connection", 29, false},
    {"get_engineer_mcp_pending_form", 29, false},
    {"get_engineer_permissions", 29, false},
    {"get_engineer_provider_connection", 29, false},
    {"get_engineer_provider_connection_routes", 29, false},
    {"get_engineer_selection", 29, false},
    {"get_engineer_selection_results", 29, false},
    {"get_engineer_setup_inventory", 29, false},
    {"get_engineer_setup_recipe", 29, false},
    {"get_engineer_setup_resource", 29, false},
    {"get_engineer_turn_block_requests", 29, false},
    {"invalidate_engineer_voice_binding", 29, false},
    {"list_engineer_conversations", 29, false},
    {"refresh_engineer_provider_authentication", 29, false},
    {"reply_engineer_mcp_form", 29, false},
    {"resume_engineer_mcp_connection", 29, false},
    {"set_engineer_permission", 29, false},
    {"set_engineer_voice_binding", 29, false},
    {"sign_out_engineer_provider", 29, false},
    {"start_engineer_cli_turn", 29, false},
    {"start_engineer_mcp_connection", 29, false},
    {"start_engineer_provider_connection", 29, false},
    {"get_engineer_conversation_panels", 30, false},
    {"get_engineer_page_context", 30, false},
    {"get_engineer_panel", 30, false},
    {"get_engineer_turn_panels", 30, false},
    {"check_boot_version_gate", 34, false},
    {"check_for_update", 34, false},
    {"export_diagnostics", 34, false},
    {"get_cached_update_check", 34, false},
    {"get_dashboard_config", 34, false},
    {"get_dashboard_status", 34, false},
    {"get_seen_changelog_version", 34, false},
    {"get_ui_zoom", 34, false},
    {"open_dashboard", 34, false},
    {"pair_dashboard", 34, false},
    {"record_seen_changelog_version", 34, false},
    {"restart_app", 34, false},
    {"revoke_dashboard", 34, false},
    {"set_dashboard_enabled", 34, false},
    {"set_ui_zoom", 34, false},
    {"trigger_update_check", 34, false},
};

// The comparison runs from table to list only. A row without a list line fails, while a list line
// without a row passes, which lets the list name commands the table does not hold.
TEST(CommandTable, EveryRowIsAListedCommandWithItsOwnerAndClass) {
    // A set, so a name listed twice is counted once and the size check below comes out short.
    std::set<std::string_view> names;
    // Counted per list line and not per distinct name. The total is only meaningful together with
    // the check that the names are unique.
    std::size_t in_place = 0;
    for (const auto& c : kAllCommands) {
        names.insert(c.name);
        in_place += c.in_place ? 1 : 0;
        // The bounds are those of the list itself: "logout" has 6 characters and
        // "get_native_deck_telemetry_notice_preference" has 43. A new name outside this range has
        // to move the bound too.
        EXPECT_GE(c.name.size(), 6u);
        EXPECT_LE(c.name.size(), 43u);
    }
    // Adding or removing a command means changing this total, and the in-place total as well when
    // the command is answered in place. ASSERT stops the test here, because comparing rows with a
    // damaged list would only give misleading failures.
    ASSERT_EQ(names.size(), 328u);
    ASSERT_EQ(in_place, 34u);

    const auto rows = command_table().rows();
    // Without this, an empty table would skip the loop below and the test would pass without
    // having compared anything.
    EXPECT_FALSE(rows.empty());
    std::set<std::string_view> seen;
    for (const auto& row : rows) {
        // A linear search by full name. The result is a pointer into the array, or its end when
        // the name is not listed.
        const auto* listed = std::find_if(std::begin(kAllCommands), std::end(kAllCommands),
                                          [&](const ListedCommand& c) { return c.name == row.name; });
        // This has to be an ASSERT: the next lines read through the pointer, which must not happen
        // when it is the end of the array.
        ASSERT_NE(listed, std::end(kAllCommands)) << row.name;
        EXPECT_EQ(static_cast<std::uint8_t>(row.owner), listed->owner) << row.name;
        // Both sides are reduced to a bool, so the check works in both directions: an in-place row
        // listed as a task fails just like a task row listed as in place.
        EXPECT_EQ(row.execution == ExecutionClass::in_place, listed->in_place) << row.name;
        EXPECT_NE(row.entry, nullptr) << row.name;
        // insert reports false in its second member when the name was already there, which is how
        // two rows with the same name are caught. Comparing each row with the list would not
        // notice them, since both would match the same line.
        EXPECT_TRUE(seen.insert(row.name).second) << "duplicate row " << row.name;
    }
}

// Fills the entry of rows that are looked up or bound but not dispatched. It neither runs anything
// nor answers, so a test that waits for an answer must not use it.
void no_entry(Services&, Invocation&&) {}

// Lookup has to be an exact comparison. A match that ignored case, trimmed blanks or accepted a
// prefix would send a call to an entry the caller did not name.
TEST(CommandTable, LookupMatchesLengthAndBytesExactly) {
    // The table is built from the whole list so that every listed name is exercised, including any
    // that the real table has no row for.
    std::vector<CommandRow> rows;
    for (const auto& c : kAllCommands) {
        rows.push_back({c.name, static_cast<CommandOwner>(c.owner),
                        c.in_place ? ExecutionClass::in_place : ExecutionClass::task, no_entry});
    }
    // find returns a pointer to a row, or null when there is none. The rows belong to this table,
    // so it stays alive for as long as the pointers are used.
    const CommandTable full(std::move(rows));
    for (const auto& c : kAllCommands) {
        const auto* row = full.find(c.name);
        // ASSERT, because the following line reads through the pointer.
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->name, c.name);
    }
    // The two longest names differ in their first byte only, and in class.
    EXPECT_EQ(full.find("get_native_deck_telemetry_notice_preference")->execution, ExecutionClass::in_place);
    // The counterpart of the line above: "get_" and "set_" give names of equal length with the
    // same tail, so a lookup that compared only lengths or endings would return the wrong row, and
    // the differing class would show it.
    EXPECT_EQ(full.find("set_native_deck_telemetry_notice_preference")->execution, ExecutionClass::task);

    // Near misses of "get_status": other letter case, a blank at either end, one character too
    // few, one too many, the empty name and a prefixed form. Each differs from the real name in
    // length or in at least one byte.
    for (std::string_view missing : {"GET_STATUS", "Get_status", "get_status ", " get_status", "get_statu",
                                     "get_status_", "", "plugin:get_status"}) {
        EXPECT_EQ(full.find(missing), nullptr) << missing;
    }
    // The length is passed explicitly: 10 characters plus the NUL make 11. Built from the literal
    // alone, the view would stop at the NUL and become plain "get_status", which the table does
    // hold.
    const std::string_view with_nul("get_status\0", 11);
    EXPECT_EQ(full.find(with_nul), nullptr);
}

// Records which entry a dispatch reached.
std::vector<std::string>& reached() {
    // One list for the whole process, kept between dispatches, so a test has to clear it before
    // each call whose entry it wants to identify.
    static std::vector<std::string> names;
    return names;
}
// Stores the name found in the invocation, and resolves the call so that it does not end
// unanswered.
void record_entry(Services&, Invocation&& inv) {
    reached().push_back(inv.command);
    inv.responder.resolve(nullptr);
}

// In each pair the shorter name is a prefix of the longer one. A lookup that stopped at the end of
// the shorter name, or took the first row that begins with the requested text, would mix the two
// up.
TEST(CommandDispatch, PrefixPairsReachTheirOwnEntries) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"adopt_unowned_session", "adopt_unowned_sessions"},
        {"cancel_native_voice", "cancel_native_voice_model"},
        {"change_overlay_scene", "change_overlay_scenes"},
        {"cycle_sim_camera", "cycle_sim_camera_number"},
        {"delete_session", "delete_sessions_bulk"},
        {"get_engineer_conversation", "get_engineer_conversation_panels"},
        {"get_engineer_provider_connection", "get_engineer_provider_connection_routes"},
        {"get_engineer_selection", "get_engineer_selection_results"},
        {"get_ibt_files", "get_ibt_files_paginated"},
        {"get_live_strategy", "get_live_strategy_policy"},
        {"get_overlay_proposal", "get_overlay_proposals"},
        {"get_overlay_scenes", "get_overlay_scenes_notice"},
        {"get_session_history", "get_session_history_paginated"},
        {"navigate_sim_replay", "navigate_sim_replay_marker"},
        {"process_ibt_file", "process_ibt_files"},
        {"process_lmu_file", "process_lmu_files"},
        {"select_sim_camera", "select_sim_camera_after_marker"},
    };
    std::vector<CommandRow> rows;
    // Every row gets the same recording entry and the in-place class, whatever the list says,
    // because only the routing matters here.
    for (const auto& c : kAllCommands)
        rows.push_back({c.name, static_cast<CommandOwner>(c.owner), ExecutionClass::in_place, record_entry});
    const CommandTable full(std::move(rows));
    testing::FakeShell app;
    for (const auto& [shorter, longer] : pairs) {
        // Both names of the pair are sent, so confusion is caught in either direction: a short
        // name reaching the long row, or a long name cut down to the short one.
        for (auto name : {shorter, longer}) {
            reached().clear();
            Invocation inv;
            inv.command = std::string(name);
            inv.app = &app;
            EXPECT_TRUE(dispatch_command(full, app, std::move(inv)));
            // Read straight after the dispatch, without waiting, so the entry must already have
            // run by then. Comparing the whole list also shows that exactly one entry was reached.
            EXPECT_EQ(reached(), std::vector<std::string>{std::string(name)});
        }
    }
}

// When no row matches, the dispatcher must report false and leave the invocation intact, so that
// the caller can still answer it in its own way.
TEST(CommandDispatch, UnknownNameLeavesTheInvocationToTheShell) {
    testing::FakeShell app;
    // Declared before the invocation and therefore destroyed after it. The responder's callback
    // refers to this vector and can still run when an unanswered responder is destroyed.
    std::vector<shell::Answer> answers;
    Invocation inv;
    // The trailing blank is what makes the name unknown.
    inv.command = "get_status ";
    inv.app = &app;
    inv.responder = shell::Responder([&](shell::Answer a) { answers.push_back(std::move(a)); }, "dropped");
    EXPECT_FALSE(dispatch_command(app, std::move(inv)));
    // Reading the invocation after std::move is deliberate. The move is only a cast to an rvalue
    // reference, and this line checks that a refused dispatch did not take the responder out of
    // it.
    EXPECT_TRUE(inv.responder.pending());
    EXPECT_TRUE(answers.empty());
}

// A body whose arguments are a count (integer) and an optional label.
struct CountArgs {
    // A whole number is required: 1.5 and the text "3" are refused and not converted, as the
    // refusal cases further down show.
    std::int64_t count;
    // Empty both when the key is absent and when it is null. A value of another type, such as 7,
    // is still refused.
    std::optional<std::string> label;
};
// Stops at the first argument that fails and passes on its rejection unchanged, so when both are
// wrong the caller is told about `count` only.
std::expected<CountArgs, Json> decode_count(const Invocation& inv) {
    auto count = json_arg<std::int64_t>(inv, "count");
    if (!count) return std::unexpected(count.error());
    auto label = json_arg<std::optional<std::string>>(inv, "label");
    if (!label) return std::unexpected(label.error());
    return CountArgs{*count, *label};
}

// Shared frame for tests that send one call to one entry and look at its answer. The entries are
// lambdas without captures or plain functions, so what they need from a test reaches them through
// the static members and not through captured variables.
class CommandClasses : public ::testing::Test {
protected:
    // Dispatches `args` to a one-row table of `entry` and reports how it was
    // answered; `after_return` runs once the dispatcher has returned.
    shell::Answer call(CommandEntry entry, const char* args, bool* answered_before_return = nullptr,
                       const std::function<void()>& after_return = {}) {
        // The row is marked as a task whatever entry is passed. The timing these tests observe
        // comes from the entry's own use of answer_in_place or spawn_command_task, as the in-place
        // test shows by getting an early answer from this same row.
        const CommandTable table({{"count_things", CommandOwner::app_services, ExecutionClass::task, entry}});
        // Shared with the responder's callback, because a slow task may answer after this function
        // has given up and returned. The promise also accepts one value only: a second set_value
        // would throw.
        auto answer = std::make_shared<std::promise<shell::Answer>>();
        Invocation inv;
        inv.command = "count_things";
        inv.args = Json::parse(args);
        inv.window_label = "main";
        inv.app = &app_;
        inv.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); },
                                         "Command count_things ended without an answer");
        auto future = answer->get_future();
        EXPECT_TRUE(dispatch_command(table, app_, std::move(inv)));
        // A wait of 0 ms only asks whether the answer is there. It has to come before
        // after_return, which may be the very thing that lets the body finish.
        if (answered_before_return) {
            *answered_before_return = future.wait_for(0ms) == std::future_status::ready;
        }
        // Must run before the wait below. A body held back by a gate that this call opens would
        // otherwise keep the wait going until it times out.
        if (after_return) after_return();
        // After five seconds the helper returns a failed answer of its own, so a lost answer
        // appears as a mismatch in the test and does not hang the run.
        if (future.wait_for(5s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    testing::FakeShell app_;
    // Atomic because a task body would increment it on a runtime thread while the test reads it on
    // its own.
    static inline std::atomic<int> body_runs{0};
    // Points at a Runtime local to the running test. Each test that spawns tasks sets it before
    // its first call, and it must not be used once that test has ended.
    static inline core::async::Runtime* runtime = nullptr;
    // The gate a waiting body blocks on. It is static so that a lambda without captures can reach
    // it.
    static inline std::shared_future<void> opened;
};

// Adds one to the count, so a reply of 5 to a count of 4 shows that the decoded argument reached
// the body.
void in_place_count(Services&, Invocation&& inv) {
    answer_in_place(std::move(inv), decode_count, [](CountArgs& a, Invocation&) -> Reply {
        return Json(a.count + 1);
    });
}

TEST_F(CommandClasses, InPlaceAnswersBeforeTheDispatcherReturns) {
    // Starts with the value that would fail, so the check passes only if the helper really set it.
    bool early = false;
    const auto a = call(in_place_count, R"({"count":4})", &early);
    EXPECT_TRUE(early);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, 5);
}

TEST_F(CommandClasses, TaskAnswersLaterFromTheRuntime) {
    core::async::Runtime rt(core::async::Runtime::Options{2, 2});
    runtime = &rt;
    // The body waits on the blocking pool until the gate opens, after the dispatcher returned.
    std::promise<void> gate;
    // The future is shared into the static member before the call, since the body may reach its
    // wait as soon as it is spawned.
    opened = gate.get_future().share();
    // Starts true for the same reason that the in-place test starts false: the helper has to
    // overwrite it.
    bool early = true;
    const auto a = call(
        [](Services&, Invocation&& inv) {
            spawn_command_task(runtime->executor(), std::move(inv), decode_count,
                               [](CountArgs a, Invocation&) -> core::async::Task<Reply> {
                                   auto wait = [] {
                                       // Blocks until the test sets the gate, which the helper
                                       // does only after it has noted whether an answer was there.
                                       // The order is therefore fixed and does not depend on how
                                       // fast the threads run.
                                       opened.wait();
                                       return 0;
                                   };
                                   co_await core::async::run_blocking(runtime->blocking_executor(), wait);
                                   // With a null label and a count of 2 this gives "none" followed
                                   // by "2", the "none2" expected below.
                                   co_return Json(a.label.value_or("none") + std::to_string(a.count));
                               });
        },
        R"({"count":2,"label":null})", &early, [&gate] { gate.set_value(); });
    EXPECT_FALSE(early);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "none2");
}

TEST_F(CommandClasses, ArgumentsThatCannotBeDecodedAreRefusedAndTheBodyNeverRuns) {
    core::async::Runtime rt(core::async::Runtime::Options{1, 1});
    runtime = &rt;
    // Reset here because the counter is static and would keep increments from an earlier test in
    // the same process.
    body_runs = 0;
    // Both entries are declared as CommandEntry and not auto: two lambdas have different types and
    // could not share the braced list that the loop below walks.
    const CommandEntry task_entry = [](Services&, Invocation&& inv) {
        spawn_command_task(runtime->executor(), std::move(inv), decode_count,
                           [](CountArgs, Invocation&) -> core::async::Task<Reply> {
                               body_runs++;
                               co_return Json(nullptr);
                           });
    };
    const CommandEntry in_place_entry = [](Services&, Invocation&& inv) {
        answer_in_place(std::move(inv), decode_count, [](CountArgs&, Invocation&) -> Reply {
            body_runs++;
            return Json(nullptr);
        });
    };
    struct Case {
        const char* args;
        // Compared as a beginning of the refusal. Three of the cases stop after the colon, leaving
        // the decoder's own wording of a type mismatch open, while the missing key is spelled out
        // in full.
        const char* rejection;
    };
    const Case cases[] = {
        {R"({})", "invalid argument `count` of command `count_things`: missing required key"},
        {R"({"count":"3"})", "invalid argument `count` of command `count_things`: "},
        {R"({"count":1.5})", "invalid argument `count` of command `count_things`: "},
        {R"({"count":1,"label":7})", "invalid argument `label` of command `count_things`: "},
    };
    // Two entries times four cases give eight calls, so both ways of answering are held to the
    // same refusal texts.
    for (const auto& entry : {task_entry, in_place_entry}) {
        for (const auto& c : cases) {
            const auto a = call(entry, c.args);
            EXPECT_FALSE(a.ok) << c.args;
            // ASSERT, because get<std::string>() on the next line throws when the value is not a
            // string.
            ASSERT_TRUE(a.value.is_string()) << c.args;
            EXPECT_TRUE(a.value.get<std::string>().starts_with(c.rejection)) << a.value;
        }
    }
    // Read after each call has returned its answer. A single body run with refused arguments would
    // leave it above zero.
    EXPECT_EQ(body_runs, 0);
}

// Calls held_arg directly, without a dispatch: first while the slot is empty, then after an object
// has been placed in it.
TEST_F(CommandClasses, AServiceNotPlacedYetIsRefused) {
    Invocation inv;
    inv.command = "count_things";
    inv.app = &app_;
    auto refused = held_arg(app_.services.analysis.lap_host, inv, "host");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid argument `host` of command `count_things`: state not managed");
    auto host = std::make_shared<commands::LapHostState>();
    app_.services.analysis.lap_host.place(host);
    // Compares the pointers, so the argument must be the very object that was placed and not an
    // equal one.
    EXPECT_EQ(held_arg(app_.services.analysis.lap_host, inv, "host").value(), host);
}

// A call before setup has placed the application state answers as it always
// has; binding names the first command whose service is missing.
TEST(CommandBinding, ACommandAnswersBeforeSetupAndBindingNamesWhatIsMissing) {
    testing::FakeShell app;
    app.add_window("main");
    // Goes through the real table. The missing state is reported as a refused argument named
    // `state`, in the same form as an argument that cannot be decoded, so the call gets an answer
    // and does not hang or crash.
    const shell::Answer early = testing::dispatch_and_wait(app, "get_status", "main", "{}");
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "invalid argument `state` of command `get_status`: state not managed");
    const auto unbound = bind_commands(command_table(), app.services);
    ASSERT_FALSE(unbound);
    // Only the ending is checked, because the command named in front depends on the order of the
    // table's rows.
    EXPECT_TRUE(unbound.error().ends_with(" lacks AppState")) << unbound.error();

    test::TempDir dir;
    auto db = test::open_fresh_database(dir.path());
    ASSERT_TRUE(db);
    // With the application state in place, the first need of the row below is met. The binding
    // must go on to the second one instead of stopping after the first success.
    app.services.app.place(std::make_shared<AppState>(*db));
    const std::array save_needs{kAppStateNeed, from_commands(commands::kWorkspaceNeed)};
    // "free" declares no needs, so "save_it" is the only row that can fail. The exact error text
    // can then be checked, including the command's name.
    const CommandTable table(
        {{"save_it", CommandOwner::analysis_reads, ExecutionClass::task, no_entry, {}, save_needs},
         {"free", CommandOwner::analysis_reads, ExecutionClass::task, no_entry}});
    const auto lacking = bind_commands(table, app.services);
    ASSERT_FALSE(lacking);
    EXPECT_EQ(lacking.error(), "command save_it lacks AnalysisWorkspace");
}

// Covers two ways a body can fail after its arguments were accepted: returning an error, and
// throwing. In both the caller must still receive an answer that is not ok.
TEST_F(CommandClasses, AFailingBodyIsStillHandledAndItsErrorReachesTheCaller) {
    core::async::Runtime rt(core::async::Runtime::Options{1, 1});
    runtime = &rt;
    // A body's own error, in the CommandError form without context.
    const auto refused = call(
        [](Services&, Invocation&& inv) {
            spawn_command_task(runtime->executor(), std::move(inv), decode_count,
                               [](CountArgs, Invocation&) -> core::async::Task<Reply> {
                                   co_return std::unexpected(command_error_rejection(
                                       core::make_command_error("DATABASE_ERROR", "disk full")));
                               });
        },
        R"({"count":1})");
    EXPECT_FALSE(refused.ok);
    // The error arrives as a string that contains JSON, not as a JSON object, which is why the
    // next line has to parse it before counting its keys.
    EXPECT_EQ(refused.value, R"({"code":"DATABASE_ERROR","message":"disk full"})");
    // Exactly two keys, code and message: an error without context must leave that key out and not
    // send it as null.
    EXPECT_EQ(Json::parse(refused.value.get<std::string>()).size(), 2u);

    // A body that throws: caught at the task boundary, the call still answered once.
    const auto panicked = call(
        [](Services&, Invocation&& inv) {
            spawn_command_task(runtime->executor(), std::move(inv), decode_count,
                               [](CountArgs, Invocation&) -> core::async::Task<Reply> {
                                   throw std::runtime_error("bug");
                                   // Not reached, but it makes the lambda a coroutine. Without it
                                   // the lambda would be an ordinary function that throws before
                                   // any task exists, and the boundary under test would not be the
                                   // one used.
                                   co_return Json(nullptr);
                               });
        },
        R"({"count":1})");
    EXPECT_FALSE(panicked.ok);
    // This is the fallback text the helper gave to the responder, so it shows that the call was
    // answered because its responder ended unused. The exception's own text, "bug", does not reach
    // the caller.
    EXPECT_EQ(panicked.value, "Command count_things ended without an answer");
}

}  // namespace
}  // namespace zv::app
