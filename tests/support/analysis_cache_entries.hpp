#pragma once

// Entries of the persistent analysis cache for tests, written through the
// cache's own writer: a header for a lap of a given scope and session over a
// payload of arbitrary bytes (the store proves digests and sizes, never what
// the payload decodes to).

#include "history/persistent_cache.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "telemetry/read_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

namespace cache = history::persistent_cache;

inline core::Uuid cache_test_uuid(std::uint8_t tag) {
    core::Uuid id = core::new_uuid_v4();
    id.bytes[0] = tag;
    return id;
}

inline cache::Identity cloud_identity(const core::Uuid& owner, const core::Uuid& session) {
    cache::Identity identity;
    identity.scope_owner = owner;
    identity.environment = "production:abc";
    identity.workspace = cache_test_uuid(0x77);
    identity.source = cache::Source::cloud;
    identity.owner = owner;
    identity.session = session;
    identity.lap = core::new_uuid_v4();
    identity.sim = core::SimulatorKind::iracing;
    identity.metadata_revision = "rev-1";
    return identity;
}

inline std::vector<std::uint8_t> cache_payload(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

inline cache::Header cache_header_for(const cache::Identity& identity, const std::vector<std::uint8_t>& payload) {
    cache::Header header;
    header.identity = identity;
    header.compressed_sha256 = core::sha256_hex(payload);
    header.decoded_sha256 = std::string(64, 'd');
    header.compressed_bytes = payload.size();
    header.version_evidence = telemetry::VersionEvidence::explicit_v2;
    header.units_contract = std::string(cache::kUnitsContract);
    return header;
}

// A budget that never ends on its own: its clock does not move.
struct CacheBudget {
    core::FakeClock clock;
    telemetry::ReadBudget budget{{}, clock.monotonic_now() + std::chrono::seconds(10), &clock};
};

// Writes an entry and gives its name.
inline std::string put_cache_entry(const cache::AnalysisCacheStore& store, const cache::Identity& identity,
                                   const std::vector<std::uint8_t>& payload) {
    static CacheBudget budget;
    const cache::Header header = cache_header_for(identity, payload);
    const auto name = cache::cache_entry_file_name(identity, header.compressed_sha256);
    const auto text = cache::serialize_cache_header(header);
    EXPECT_TRUE(name && text);
    if (!name || !text) return {};
    const auto written = cache::write_cache_entry(store, *name, *text, payload, budget.budget);
    EXPECT_TRUE(written) << (written ? "" : cache::cache_fault_text(written.error()));
    return *name;
}

// An entry written through a store opened for it alone and closed again, as
// an earlier run of the program leaves it.
inline std::string leave_cache_entry(const std::filesystem::path& data_folder, const core::Uuid& owner,
                                     const core::Uuid& session) {
    auto store = cache::open_analysis_cache_store(data_folder);
    EXPECT_TRUE(store);
    return store ? put_cache_entry(*store, cloud_identity(owner, session), {1, 2, 3}) : std::string();
}

}  // namespace zv::test
