/*
 * Answers the account side of the hosted backend: fixed replies for sign-in and token check, and a
 * stateful pair of registration functions. Both registrations run through keep(), which stores the
 * raw request body by client id and can block one lap request while the test looks on. The test
 * thread and the answering thread meet through one mutex and one condition variable: hold_lap(),
 * then await_held(), then let_go().
 */
#include "support/fake_hosted_account.hpp"

#include "core/json.hpp"
#include "support/fake_generation_cloud.hpp"
#include "support/test_jwt.hpp"

#include <chrono>

namespace zv::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionFunction = "/functions/v1/desktop-sync-session";
constexpr const char* kLapFunction = "/functions/v1/desktop-sync-lap";

}  // namespace

std::string account_token(const std::string& user) {
    return jwt_with_payload(R"({"sub":")" + user + R"(","exp":4102444800})");
}

void route_device_sign_in(FakeBackend& backend, const std::string& user, const std::string& token) {
    backend.route("POST", "/functions/v1/device-code-create",
                  FakeReply{200, R"({"device_code":")" + std::string(kStandInDeviceCode) +
                                     R"(","user_code":"ABCD-EFGH",)"
                                     R"("verification_uri":"https://app.zarnel.test/device",)"
                                     R"("verification_uri_complete":"https://app.zarnel.test/device?code=ABCD-EFGH",)"
                                     R"("expires_in":600,"interval":5})"});
    // The first poll already returns the token; no pending answer is played.
    backend.route("POST", "/functions/v1/device-code-poll",
                  FakeReply{200, R"({"access_token":")" + token + R"(","token_type":"bearer","user_id":")" + user +
                                     R"("})"});
    backend.route("POST", "/functions/v1/desktop-validate-token", FakeReply{200, R"({"valid":true})"});
}

CloudTables::CloudTables(FakeBackend& backend) {
    backend.route_responder("POST", kSessionFunction,
                            [this](const RecordedRequest& seen) { return keep(sessions_, seen, false); });
    backend.route_responder("POST", kLapFunction,
                            [this](const RecordedRequest& seen) { return keep(laps_, seen, true); });
}

CloudTables::~CloudTables() { let_go(); }

// The cloud isn't owned and must outlive its use here. Build it with `route_lap_function` false,
// since both classes would otherwise route a POST responder on the same lap path.
void CloudTables::take_generations_to(FakeGenerationCloud& cloud) {
    std::lock_guard lock(mutex_);
    generations_ = &cloud;
}

void CloudTables::hold_lap(std::size_t nth, Hold hold) {
    std::lock_guard lock(mutex_);
    // With 3 posts counted and `nth` 1, hold_at_ is 4 and the next post is held. The initial 0
    // matches no post, as keep() counts before it compares.
    hold_at_ = lap_posts_ + nth;
    hold_ = hold;
}

bool CloudTables::await_held() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a request held before this call; false means none was held within
    // 120 seconds.
    return changed_.wait_for(lock, 120s, [&] { return holding_; });
}

void CloudTables::let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::map<std::string, std::string> CloudTables::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::map<std::string, std::string> CloudTables::laps() const {
    std::lock_guard lock(mutex_);
    return laps_;
}

std::size_t CloudTables::lap_posts() const {
    std::lock_guard lock(mutex_);
    return lap_posts_;
}

std::string CloudTables::last_lap_posted() const {
    std::lock_guard lock(mutex_);
    return last_lap_;
}

FakeReply CloudTables::keep(std::map<std::string, std::string>& table, const RecordedRequest& seen, bool lap) {
    const auto body = core::parse_strict(seen.body);
    if (!body || !body->is_object() || !body->contains("client_id") || !(*body)["client_id"].is_string()) {
        return FakeReply(400, R"({"error":"invalid_request"})");
    }
    const std::string id = body->at("client_id").get<std::string>();
    std::unique_lock lock(mutex_);
    if (lap && generations_ != nullptr && body->contains("cornerGeneration")) {
        ++lap_posts_;
        // The registration is counted but neither kept in laps_ nor held. The cloud takes its own
        // mutex while this one is locked, so the cloud must not call back into this object.
        return generations_->register_lap(seen);
    }
    if (lap) last_lap_ = id;
    // The short circuit keeps session posts out of the lap count.
    const bool held = lap && ++lap_posts_ == hold_at_;
    if (!held || hold_ == Hold::after_commit) table[id] = seen.body;
    if (held) {
        holding_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, so the test can still call laps() or let_go(); the time
        // limit ends the wait if no release comes.
        changed_.wait_for(lock, 120s, [&] { return released_; });
    }
    return FakeReply(201, R"([{"id":"cloud-)" + id + R"(","source_identity":true}])");
}

}  // namespace zv::test
