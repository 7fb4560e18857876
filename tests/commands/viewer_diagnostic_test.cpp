// The viewer's diagnostics: the main window only, the fixed vocabulary, the
// message by phase and the budget of accepted lines.

#include "commands/system/viewer_diagnostic.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv::commands {
namespace {

constexpr std::string_view kRejected = "Vodeviv historical viewer diagnostic rejected";

// The same phase and code are accepted from "main" in the next test, so the refusal here rests on
// the window name alone. The empty log shows that this refusal, unlike invalid_diagnostic, leaves
// no line at all.
TEST(ViewerDiagnostic, OnlyTheMainWindowMayLog) {
    test::LogCapture log;
    ViewerDiagnosticBudget budget;
    EXPECT_EQ(log_divuved_viewer_diagnostic("overlay", "catalog", "catalog_read", budget),
              CommandReply(std::unexpected(std::string("permission_denied"))));
    EXPECT_EQ(log.text(), "");
}

TEST(ViewerDiagnostic, EachPhaseWritesItsMessageWithBothFields) {
    struct Case {
        std::string_view phase;
        std::string_view code;
        std::string_view message;
    };
    // The message follows the phase: cross_session and leaderboard carry different codes and share
    // one message, as do catalog and samples.
    for (const Case c : {Case{"catalog", "catalog_read", "Vodeviv historical viewer failed"},
                         Case{"cross_session", "page_busy", "Vodeviv historical comparison list failed"},
                         Case{"leaderboard", "page_deadline", "Vodeviv historical comparison list failed"},
                         Case{"engineer_mcp", "mcp_scope_epoch", "Vodeviv Zarnel connection scope invalid"},
                         Case{"engineer_ui", "conversation_unexpected", "Vodeviv engineer conversation operation failed"},
                         Case{"samples", "index_selection", "Vodeviv historical viewer failed"}}) {
        // A fresh capture for each case matters because messages repeat: with a shared one,
        // samples would pass on the line catalog had written.
        test::LogCapture log;
        ViewerDiagnosticBudget budget;
        EXPECT_EQ(log_divuved_viewer_diagnostic("main", c.phase, c.code, budget), CommandReply("null"));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("phase=" + std::string(c.phase)), std::string::npos) << text;
        EXPECT_NE(text.find("code=" + std::string(c.code)), std::string::npos) << text;
    }
}

TEST(ViewerDiagnostic, TextsOutsideTheTablesAreRejectedWithoutBeingWritten) {
    // The match is exact: a capital letter or a trailing space is enough for a refusal.
    for (const auto& [phase, code] : std::vector<std::pair<std::string, std::string>>{
             {"catalog", "no_such_code"}, {"Catalog", "catalog_read"}, {"catalog", "CATALOG_READ"},
             {"catalog ", "catalog_read"}, {"secret-phase", "secret-code"}}) {
        test::LogCapture log;
        ViewerDiagnosticBudget budget;
        EXPECT_EQ(log_divuved_viewer_diagnostic("main", phase, code, budget),
                  CommandReply(std::unexpected(std::string("invalid_diagnostic"))));
        const std::string text = log.text();
        EXPECT_NE(text.find(kRejected), std::string::npos) << text;
        EXPECT_NE(text.find("phase=viewer_diagnostic"), std::string::npos) << text;
        EXPECT_NE(text.find("code=rejected"), std::string::npos) << text;
        // Only the last pair contains "secret", so that pair is the one that would show the
        // caller's text leaking into the log.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// Eight threads make 30 calls each, 240 in all, so 40 calls run past the limit of 200. They still
// get "null": the caller cannot tell a dropped line from a written one.
TEST(ViewerDiagnostic, AtMostTwoHundredAcceptedLinesEvenFromManyThreads) {
    test::LogCapture log;
    ViewerDiagnosticBudget budget;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&budget] {
            for (int i = 0; i < 30; ++i) {
                EXPECT_EQ(log_divuved_viewer_diagnostic("main", "detail", "detail_read", budget), CommandReply("null"));
            }
        });
    }
    // The threads hold a reference to budget, and the count is only final once they have all
    // ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.count("Vodeviv historical viewer failed"), 200u);
    EXPECT_EQ(log_divuved_viewer_diagnostic("main", "detail", "detail_read", budget), CommandReply("null"));
    EXPECT_EQ(log.count("Vodeviv historical viewer failed"), 200u) << "the 201st writes nothing";
    // Refusals do not draw on the spent budget: this one is written after 241 accepted calls.
    EXPECT_FALSE(log_divuved_viewer_diagnostic("main", "detail", "nope", budget));
    EXPECT_EQ(log.count(kRejected), 1u) << "a rejection is still written";
}

}  // namespace
}  // namespace zv::commands
