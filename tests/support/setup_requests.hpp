#pragma once

// Test support: historical setup requests and the backend's replies to
// them as JSON texts, for the suites of the setup request, its reply, its
// transport and its command, and for the stand-in backend's setup function.

#include <string>

namespace zv::test::setup {

inline constexpr const char* kSession = "1e2d3c4b-5a69-4788-9766-554433221100";
inline constexpr const char* kSetup = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
inline constexpr const char* kUsage = "3b4c5d6e-7f80-4b9c-8d1e-2f3a4b5c6d7e";
inline constexpr const char* kOperation = "4c5d6e7f-8091-4cad-be2f-3a4b5c6d7e8f";
inline constexpr const char* kSpaGp = R"({"trackName":"Spa","trackConfig":"GP"})";
inline constexpr const char* kRevision = R"({"revision":"3","overflow":false})";

inline const std::string kAccess = R"({"kind":"access"})";
inline const std::string kCandidates = R"({"kind":"candidates"})";
inline const std::string kReceipt = std::string(R"({"kind":"receipt","operationId":")") + kOperation + "\"}";

inline std::string retire(const std::string& revision = "5") {
    return std::string(R"({"kind":"retire","usageId":")") + kUsage + R"(","operationId":")" + kOperation +
           R"(","expectedRevision":")" + revision + R"("})";
}

// The SetupWireRequest around `operation` for the session on Spa GP.
inline std::string request_text(const std::string& operation, const std::string& session = kSession,
                                const std::string& track = kSpaGp) {
    return std::string(R"({"schemaVersion":1,"sessionId":")") + session + R"(","sim":"iracing",)" +
           R"("expectedTrackContext":)" + track + R"(,"operation":)" + operation + "}";
}

inline std::string abandon(const std::string& original = request_text(retire())) {
    return R"({"kind":"abandon","originalRequest":)" + original + "}";
}

// The reply to the request of `operation` for `owner`.
inline std::string reply_text(const std::string& owner, const std::string& operation, const std::string& value,
                              const std::string& revision = kRevision,
                              const std::string& contract = "divuved-historical-setup-v1",
                              const std::string& session = kSession) {
    return std::string(R"({"schemaVersion":1,"contract":")") + contract + R"(","ownerId":")" + owner +
           R"(","sessionId":")" + session + R"(","sim":"iracing","trackContext":)" + kSpaGp + R"(,"operation":)" +
           operation + R"(,"data":{"revision":)" + revision + R"(,"value":)" + value + "}}";
}

// The stored record of the retire of `request`.
inline std::string operation_record(const std::string& state, const std::string& result, bool source_current,
                                    const std::string& request = request_text(retire()),
                                    const std::string& kind = "\"retire\"") {
    return std::string(R"({"state":")") + state + R"(","operationId":")" + kOperation + R"(","operationKind":)" +
           kind + R"(,"request":)" + request + R"(,"result":)" + result +
           R"(,"committedAt":"2026-01-02T03:04:05Z","sourceCurrent":)" + (source_current ? "true" : "false") + "}";
}

}  // namespace zv::test::setup
