#pragma once

// Failures the front end's historical viewer, comparison lists and engineer
// screens report to the log: only a fixed vocabulary of phases and codes, and
// at most a fixed number of lines per run, so a page can neither flood the
// log nor write its own text into it.

#include "commands/command_reply.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zv::commands {

inline constexpr std::uint32_t kViewerDiagnosticBudget = 200;

// Accepted lines written so far; shared by every window and thread.
class ViewerDiagnosticBudget {
public:
    // Takes one line of the budget; false once it is spent.
    bool take();

private:
    std::atomic<std::uint32_t> used_{0};
};

// The budget of this run of the program.
ViewerDiagnosticBudget& process_viewer_diagnostic_budget();

// "null", or "permission_denied" for a window other than the main one, or
// "invalid_diagnostic" for a phase or code outside the fixed tables.
CommandReply log_divuved_viewer_diagnostic(std::string_view window_label, std::string_view phase,
                                           std::string_view code,
                                           ViewerDiagnosticBudget& budget = process_viewer_diagnostic_budget());

}  // namespace zv::commands
