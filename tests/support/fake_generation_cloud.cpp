/*
 * Plays the corner generation functions in memory, so that a test can take a lap from registration
 * through commit to a head query. Requests arrive through responders set on the FakeBackend; a
 * commit looks there for the uploaded object and then stores the lap's head, which later
 * registrations and head queries read. Scripted replies go ahead of the model and leave its heads
 * and registrations as they were. One mutex guards this state, so a test can read or script it
 * while requests are answered.
 */
#include "support/fake_generation_cloud.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace zv::test {

namespace {

// A commit carries these at the top level of its body, a registration and a rollover under
// "cornerGeneration"; one missing name refuses the request.
constexpr const char* kGenerationIdentityMembers[] = {
    "schemaVersion",    "codec",         "generationId",         "sessionId",           "lapId",
    "analysisVersion", "compressedSha256", "decodedSha256", "sourceMetadataSha256", "cornerSnapshotSha256"};

// The ten identity members of `source`, when all are there.
std::optional<core::Json> generation_identity_of(const core::Json& source) {
    if (!source.is_object()) return std::nullopt;
    core::Json identity = core::Json::object();
    // Only presence is checked, so a null member passes. Members outside the list are dropped,
    // which keeps "operation" out of a stored head.
    for (const char* name : kGenerationIdentityMembers) {
        const auto it = source.find(name);
        if (it == source.end()) return std::nullopt;
        identity[name] = *it;
    }
    return identity;
}

core::Json generation_object(const core::Json& identity, const char* state) {
    core::Json object = identity;
    object["contract"] = FakeGenerationCloud::kContract;
    object["state"] = state;
    return object;
}

// `code` goes into the JSON text unescaped, so it must hold no quotes or backslashes.
FakeReply refused(int status, const std::string& code) { return FakeReply(status, R"({"error":")" + code + R"("})"); }

std::string text_in(const core::Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The responders capture `this`, so the object must outlive the requests the backend answers. The
// lap path gets its probe even when `route_lap_function` is false; only the POST is then left to
// the caller.
FakeGenerationCloud::FakeGenerationCloud(FakeBackend& backend, std::string user_id, bool route_lap_function)
    : backend_(backend), user_id_(std::move(user_id)) {
    backend_.set_generation_owner(user_id_);
    FakeReply probe(204, "", "text/plain", {{kContractHeader, kContract}});
    for (const char* path : {kCornerSnapshotPath, kLapPath, FakeBackend::kPresignPath}) {
        backend_.route("OPTIONS", path, probe);
    }
    backend_.route_responder("POST", kCornerSnapshotPath,
                             [this](const RecordedRequest& seen) { return snapshot_function(seen); });
    if (route_lap_function) {
        backend_.route_responder("POST", kLapPath, [this](const RecordedRequest& seen) { return register_lap(seen); });
    }
}

FakeReply FakeGenerationCloud::contract_reply(std::string body) {
    return FakeReply(200, std::move(body), "application/json", {{kContractHeader, kContract}});
}

void FakeGenerationCloud::script(const std::string& operation, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[operation];
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

// The caller must hold mutex_; it isn't recursive, so locking it here would deadlock. Replies
// leave in queued order, and `reply` is untouched when the result is false.
bool FakeGenerationCloud::scripted(const std::string& operation, FakeReply& reply) {
    auto found = scripts_.find(operation);
    if (found == scripts_.end() || found->second.empty()) return false;
    reply = std::move(found->second.front());
    found->second.pop_front();
    return true;
}

std::string FakeGenerationCloud::head_of(const std::string& lap_id) const {
    std::lock_guard lock(mutex_);
    const auto found = heads_.find(lap_id);
    return found == heads_.end() ? std::string() : text_in(core::Json::parse(found->second), "generationId");
}

std::map<std::string, std::string> FakeGenerationCloud::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

FakeReply FakeGenerationCloud::register_lap(const RecordedRequest& seen) {
    std::lock_guard lock(mutex_);
    FakeReply reply;
    // This comes before parsing, so even a malformed body uses up a scripted reply.
    if (scripted("register", reply)) return reply;
    const auto body = core::parse_strict(seen.body);
    if (!body || !body->is_object() || !body->contains("cornerGeneration")) return refused(400, "invalid_payload");
    const auto identity = generation_identity_of(body->at("cornerGeneration"));
    if (!identity) return refused(400, "invalid_payload");
    const std::string lap = text_in(*body, "client_id");
    registrations_[lap] = seen.body;
    const auto head = heads_.find(lap);
    // The head must be of the same generation: with head g1, registering g1 gives "completed" and
    // g2 "pending". Commits store heads under "lapId", so "client_id" has to equal it for the head
    // to be found.
    const bool completed = head != heads_.end() &&
                           text_in(core::Json::parse(head->second), "generationId") == text_in(*identity, "generationId");
    return contract_reply(core::write_json(generation_object(*identity, completed ? "completed" : "pending")));
}

FakeReply FakeGenerationCloud::snapshot_function(const RecordedRequest& seen) {
    std::lock_guard lock(mutex_);
    const auto body = core::parse_strict(seen.body);
    if (!body || !body->is_object()) return refused(400, "invalid_payload");
    // A body without "operation" is a commit; one whose "operation" isn't a string falls through
    // to the last refusal. The body must parse before a script applies, because the operation
    // picks the queue.
    const std::string operation = body->contains("operation") ? text_in(*body, "operation") : "commit";
    FakeReply reply;
    if (scripted(operation, reply)) return reply;

    if (operation == "head") {
        core::Json answer = core::Json::object();
        answer["schemaVersion"] = 1;
        answer["contract"] = kContract;
        const auto head = heads_.find(text_in(*body, "lapId"));
        answer["lapState"] = head == heads_.end() ? "absent" : "present";
        answer["head"] = head == heads_.end() ? core::Json(nullptr) : core::Json::parse(head->second);
        return contract_reply(core::write_json(answer));
    }
    if (operation == "commit") {
        const auto identity = generation_identity_of(*body);
        if (!identity) return refused(400, "invalid_payload");
        const std::string key = FakeBackend::generation_object_key(
            user_id_, text_in(*identity, "lapId"), text_in(*identity, "generationId"),
            text_in(*identity, "compressedSha256"));
        // The key joins user, lap, generation and compressed hash, so an upload that differs in
        // one of them counts as missing, and the lap's head stays unchanged.
        if (!backend_.object(key)) return refused(404, "CORNER_GENERATION_OBJECT_MISSING");
        const core::Json completed = generation_object(*identity, "completed");
        heads_[text_in(*identity, "lapId")] = core::write_json(completed);
        return contract_reply(core::write_json(completed));
    }
    if (operation == "rolloverMissing") {
        const auto identity = body->contains("cornerGeneration")
                                  ? generation_identity_of(body->at("cornerGeneration"))
                                  : std::nullopt;
        if (!identity) return refused(400, "invalid_payload");
        // One clock reading fills both timestamps, so they are equal. A rollover stores nothing:
        // the head changes only when a commit follows.
        const std::string now = core::format_rfc3339_utc_seconds(
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
        core::Json answer = core::Json::object();
        answer["schemaVersion"] = 1;
        answer["contract"] = "divuved-generation-rollover-v1";
        answer["state"] = "replacementReady";
        answer["identity"] = *identity;
        answer["expectedGenerationId"] = body->contains("expectedGenerationId") ? body->at("expectedGenerationId")
                                                                                 : core::Json(nullptr);
        answer["replacementGenerationId"] = core::new_uuid_v4().to_string();
        answer["fencedAt"] = now;
        answer["absenceVerifiedAt"] = now;
        return contract_reply(core::write_json(answer));
    }
    return refused(400, "invalid_payload");
}

}  // namespace zv::test
