/*
 * Turns failure reports from the front end into warning lines made of known words. A report passes
 * the window check, then the lookup of its phase and code in two fixed tables, and then takes one
 * unit from a budget. The phase selects the message, and both words are attached as fields. By
 * default the budget is one object shared by the whole process, and its atomic counter lets
 * several threads report without a lock.
 */
#include "commands/system/viewer_diagnostic.hpp"

#include "core/log_fmt.hpp"
#include "core/main_window.hpp"

#include <algorithm>
#include <array>

namespace zv::commands {

namespace {

using core::log::logger;

// A new phase needs an entry here and, unless the general message suits it, a case in
// viewer_failure_message.
constexpr std::array<std::string_view, 9> kViewerPhases = {
    "catalog", "descriptor", "detail", "samples", "binding", "engineer_mcp", "cross_session", "leaderboard",
    "engineer_ui"};

// Keep the size equal to the number of entries. With a larger size the spare elements would be
// empty views, and listed would then accept an empty code; with a smaller one the table does not
// compile.
constexpr std::array<std::string_view, 73> kViewerCodes = {
    "index_selection", "catalog_read", "catalog_binding", "catalog_session_changed", "catalog_inventory",
    "catalog_incomplete", "catalog_deadline", "metadata_read", "metadata_binding", "descriptor_read",
    "descriptor_binding", "descriptor_deadline", "descriptor_no_artifact", "descriptor_blob_missing",
    "descriptor_unsupported_version", "descriptor_source_unavailable", "descriptor_metadata_changed",
    "descriptor_content_changed", "descriptor_tombstoned", "descriptor_scope_changed", "descriptor_invalid_data",
    "descriptor_native_deadline", "descriptor_cancelled", "descriptor_too_large", "descriptor_denied",
    "descriptor_archived", "detail_descriptor_invalid", "detail_read", "detail_deadline", "detail_changed",
    "detail_metadata", "version_uncertain", "samples_unavailable", "detail_mismatch", "mcp_scope_shape",
    "mcp_scope_account_id", "mcp_scope_environment", "mcp_scope_workspace_id", "mcp_scope_epoch",
    "page_anchor_inactive", "page_context_mismatch", "page_operation_invalid", "page_permission_denied",
    "page_invalid_data", "page_busy", "page_scope_changed", "page_content_changed", "page_deadline",
    "page_native_unavailable", "page_denied", "page_too_large", "page_workspace_unavailable", "page_unexpected",
    "conversation_permission_denied", "conversation_scope_changed", "conversation_invalid_request",
    "conversation_invalid_model_choice", "conversation_conflict", "conversation_busy", "conversation_capacity",
    "conversation_runtime_unresolved", "conversation_storage_unavailable", "conversation_context_unavailable",
    "conversation_deadline", "conversation_cancelled", "conversation_launch_failed",
    "conversation_mcp_signed_out", "conversation_mcp_not_connected", "conversation_mcp_reauthorize",
    "conversation_mcp_unreachable", "conversation_mcp_not_configured", "conversation_invalid_payload",
    "conversation_unexpected"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view text) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

std::string_view viewer_failure_message(std::string_view phase) {
    if (phase == "engineer_ui") return "Vodeviv engineer conversation operation failed";
    if (phase == "engineer_mcp") return "Vodeviv Zarnel connection scope invalid";
    if (phase == "leaderboard" || phase == "cross_session") return "Vodeviv historical comparison list failed";
    // Serves the remaining phases: catalog, descriptor, detail, samples and binding.
    return "Vodeviv historical viewer failed";
}

}  // namespace

// Raises the counter only while it is below the limit, so it stops at 200 and cannot wrap round to
// grant lines again, as an unconditional increment eventually could.
bool ViewerDiagnosticBudget::take() {
    std::uint32_t used = used_.load();
    while (used < kViewerDiagnosticBudget) {
        // A failed exchange, spurious or real, reloads used and the loop tests it again. If two
        // threads both see 199, one stores 200 and gets the last line; the other reads 200, leaves
        // the loop and gets false.
        if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
}

ViewerDiagnosticBudget& process_viewer_diagnostic_budget() {
    // A local static is built once, on the first call, even when threads race for it, and the
    // returned reference stays valid for later calls.
    static ViewerDiagnosticBudget budget;
    return budget;
}

CommandReply log_divuved_viewer_diagnostic(std::string_view window_label, std::string_view phase,
                                           std::string_view code, ViewerDiagnosticBudget& budget) {
    // Comes first, so another window gets the same answer whether or not its phase and code exist,
    // and writes no line.
    if (window_label != core::kMainWindowLabel) return std::unexpected(std::string("permission_denied"));
    const auto& log = logger<"commands::viewer_diagnostic">();
    // The two words are looked up independently: any listed phase is accepted with any listed
    // code, such as "samples" with "page_busy".
    if (!listed(kViewerPhases, phase) || !listed(kViewerCodes, code)) {
        // The rejected texts stay out of the log: they are whatever the page sent.
        core::log::event(log, core::log::Level::warn, "Vodeviv historical viewer diagnostic rejected",
                         {{"phase", "viewer_diagnostic"}, {"code", "rejected"}});
        return std::unexpected(std::string("invalid_diagnostic"));
    }
    // A spent budget drops the line without telling the caller, who still gets the null reply.
    if (budget.take()) {
        core::log::event(log, core::log::Level::warn, viewer_failure_message(phase), {{"phase", phase}, {"code", code}});
    }
    return std::string(kNullReply);
}

}  // namespace zv::commands
