/*
 * Builds a setup reply from the request it answers: the identifying fields are echoed, the data is
 * chosen by the operation's kind, and at most one fault is applied. Faults in the content are set
 * on the JSON value before it is dumped; those in the text, size or headers come after. A request
 * that lacks a needed field makes the JSON library throw instead of giving a refusal.
 */
#include "support/fake_setup_function.hpp"

#include "core/json.hpp"

#include <cstddef>
#include <utility>

namespace zv::test {

namespace {

using core::Json;

constexpr std::size_t kLargestReply = 2'097'152;

// Data of the shape each operation's answer has.
Json setup_value_for(const Json& operation) {
    const std::string kind = operation.at("kind").get<std::string>();
    if (kind == "access") return Json{{"full", true}, {"hasOwnedSetup", false}};
    if (kind == "candidates" || kind == "versions" || kind == "sessions") {
        return Json{{"items", Json::array()}, {"hasMore", false}};
    }
    if (kind == "session") return nullptr;
    if (kind == "setupDetail") return Json{{"setup", Json::object()}, {"versions", Json::array()}};
    if (kind == "reject" || kind == "patchSubjective") return "6e7f8091-a2b3-4c4d-9e5f-6a7b8c9d0e1f";
    if (kind == "receipt") return nullptr;
    // The answer quotes the request being abandoned, so "originalRequest" must hold an operation
    // with its own id and kind.
    if (kind == "abandon") {
        const Json& original = operation.at("originalRequest");
        return Json{{"state", "abandoned"},
                    {"operationId", original.at("operation").at("operationId")},
                    {"operationKind", original.at("operation").at("kind")},
                    {"request", original},
                    {"result", nullptr},
                    {"committedAt", "2026-01-02T03:04:05Z"},
                    {"sourceCurrent", false}};
    }
    return Json::object();  // previews, commits and retires
}

// Counts the innermost empty array as a level: 1 gives [], 3 gives [[[]]].
Json nested(std::size_t levels) {
    Json value = Json::array();
    for (std::size_t i = 1; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
}

}  // namespace

FakeReply setup_function_reply(const std::string& request_body, const std::string& owner_id, SetupReplyFault fault) {
    const Json request = Json::parse(request_body);
    // A copy, so that the extra key of other_operation changes the echo but not the request that
    // the data is chosen from.
    Json operation = request.at("operation");
    Json reply = Json::object();
    reply["schemaVersion"] = fault == SetupReplyFault::wrong_type ? Json("1") : Json(1);
    reply["contract"] = "divuved-historical-setup-v1";
    reply["ownerId"] = owner_id;
    reply["sessionId"] =
        fault == SetupReplyFault::other_session ? Json("7f8091a2-b3c4-4d5e-8f60-7b8c9d0e1f2a") : request.at("sessionId");
    reply["sim"] = request.at("sim");
    reply["trackContext"] = request.at("expectedTrackContext");
    if (fault == SetupReplyFault::other_operation) operation["extra"] = true;
    reply["operation"] = operation;
    Json value = setup_value_for(request.at("operation"));
    // The nesting counts from the reply itself: reply, data, then the value's levels.
    if (fault == SetupReplyFault::too_deep) value = nested(35);
    reply["data"] = Json{{"revision", Json{{"revision", "1"}, {"overflow", false}}}, {"value", value}};
    std::string body = reply.dump();
    // A JSON object keeps one value per key, so the duplicate has to go into the text, right after
    // the opening brace.
    if (fault == SetupReplyFault::duplicate_key) body.insert(1, R"("schemaVersion":1,)");
    if (fault == SetupReplyFault::largest || fault == SetupReplyFault::oversize) {
        // Trailing spaces keep the JSON valid, so only the size is at issue. A body of 600 bytes
        // gets 2,096,552 spaces, or one more for oversize. The body must not already exceed the
        // limit, or the unsigned subtraction would wrap.
        body.append(kLargestReply - body.size() + (fault == SetupReplyFault::oversize ? 1 : 0), ' ');
    }
    FakeReply answer(200, std::move(body));
    if (fault == SetupReplyFault::gzip_encoded) answer.headers.emplace_back("Content-Encoding", "gzip");
    if (fault == SetupReplyFault::charset) answer.content_type = "application/json; charset=utf-8";
    if (fault == SetupReplyFault::html) answer.content_type = "text/html";
    return answer;
}

void serve_setup_function(FakeBackend& backend, std::string owner_id, SetupReplyFault fault) {
    // The owner id is moved into the responder, which runs after this function has returned.
    backend.route_responder("POST", kSetupFunctionPath, [owner_id = std::move(owner_id), fault](const RecordedRequest& seen) {
        return setup_function_reply(seen.body, owner_id, fault);
    });
}

}  // namespace zv::test
