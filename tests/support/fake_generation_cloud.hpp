#pragma once

// Test support: the backend's corner generation functions on a FakeBackend,
// as a small model of the hosted ones. The three functions answer the
// capability probe with the contract; the corner snapshot function answers
// head queries with the lap's completed generation, commits a generation
// once its object is in the store, and rolls a missing generation over to a
// fresh id; the lap function registers a lap with its generation (pending,
// or completed when it already is). Every success reply carries the
// contract header. Scripted replies can stand in for the model's, one per
// request, to play refusals and malformed answers.

#include "support/fake_backend.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zv::test {

class FakeGenerationCloud {
public:
    static constexpr const char* kCornerSnapshotPath = "/functions/v1/desktop-sync-corner-snapshot";
    static constexpr const char* kLapPath = "/functions/v1/desktop-sync-lap";
    static constexpr const char* kContractHeader = "x-divuved-corner-snapshot-contract";
    static constexpr const char* kContract = "divuved-corner-snapshot-v1";

    // Objects are presigned for `user_id`. Without `route_lap_function` the
    // caller routes the lap function and hands generation registrations to
    // register_lap().
    FakeGenerationCloud(FakeBackend& backend, std::string user_id, bool route_lap_function = true);
    FakeGenerationCloud(const FakeGenerationCloud&) = delete;
    FakeGenerationCloud& operator=(const FakeGenerationCloud&) = delete;

    // The answer to a lap registration that carries "cornerGeneration".
    FakeReply register_lap(const RecordedRequest& seen);

    // Replies given in place of the model's to the next requests of one
    // operation: "head", "register", "commit" or "rolloverMissing".
    void script(const std::string& operation, std::vector<FakeReply> replies);

    // The lap's completed generation id; empty when it has none.
    std::string head_of(const std::string& lap_id) const;
    // Lap registrations that carried a generation, by lap id (the last body).
    std::map<std::string, std::string> registrations() const;

    // A success reply carrying the contract header.
    static FakeReply contract_reply(std::string body);

private:
    FakeReply snapshot_function(const RecordedRequest& seen);
    bool scripted(const std::string& operation, FakeReply& reply);

    FakeBackend& backend_;
    std::string user_id_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<FakeReply>> scripts_;
    std::map<std::string, std::string> heads_;           // lap id -> completed generation object (JSON)
    std::map<std::string, std::string> registrations_;   // lap id -> registration body
};

}  // namespace zv::test
