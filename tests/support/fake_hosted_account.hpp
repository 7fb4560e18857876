#pragma once

// Test support: the hosted backend's account functions on a FakeBackend, as
// the end-to-end suites and the by-hand stand-in (tools/fake_backend) play
// them: a device sign-in that approves one account at once, a token check
// that accepts every token, and the session and lap registration functions
// that keep one record per client id. With a FakeGenerationCloud beside them
// this is the whole road of a recording to the cloud.

#include "support/fake_backend.hpp"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace zv::test {

class FakeGenerationCloud;

inline constexpr const char* kStandInDeviceCode = "e2e-device-code";

// A token of `user` whose expiry lies in 2100: the program uses it without asking the backend.
std::string account_token(const std::string& user);

// The next device sign-in (code kStandInDeviceCode) approves `user` with
// `token`; the token check accepts every token.
void route_device_sign_in(FakeBackend& backend, const std::string& user, const std::string& token);

// The backend's two registration functions as the hosted ones behave: one
// record per client id (a repeated POST replaces it, it never adds a second),
// and a reply naming the cloud's row. One lap registration can be held in
// flight, before or after it is committed, until the test lets it go.
class CloudTables {
public:
    enum class Hold { before_commit, after_commit };

    explicit CloudTables(FakeBackend& backend);
    ~CloudTables();
    CloudTables(const CloudTables&) = delete;
    CloudTables& operator=(const CloudTables&) = delete;

    // Lap registrations that carry a corner generation go to `cloud`.
    void take_generations_to(FakeGenerationCloud& cloud);

    // The `nth` lap registration from now (1 the next) is held.
    void hold_lap(std::size_t nth, Hold hold);
    bool await_held();
    void let_go();

    std::map<std::string, std::string> sessions() const;
    std::map<std::string, std::string> laps() const;
    std::size_t lap_posts() const;
    std::string last_lap_posted() const;

private:
    FakeReply keep(std::map<std::string, std::string>& table, const RecordedRequest& seen, bool lap);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> sessions_;
    std::map<std::string, std::string> laps_;
    std::size_t lap_posts_ = 0;
    std::string last_lap_;
    FakeGenerationCloud* generations_ = nullptr;
    std::size_t hold_at_ = 0;
    Hold hold_ = Hold::before_commit;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace zv::test
