#pragma once

// A cloud analysis-lap reply that passes every check of the lap read, built
// from a stored-form sample blob; each part can be changed before the reply
// is put together. Shared by the suites that read cloud laps.

#include "core/hash.hpp"
#include "core/json.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "support/fake_backend.hpp"
#include "support/test_jwt.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "sync/reads/analysis_lap_reply.hpp"
#include "sync/backend/http_client.hpp"
#include "sync_test_support.hpp"
#include "telemetry/compressed_sample.hpp"
#include "telemetry/historical_native.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zv::sync::testing {

inline constexpr const char* kLapWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
inline constexpr const char* kLapSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
inline constexpr const char* kLapLap = "7c6b5a49-3827-4160-9f5e-4d3c2b1a0f9e";
inline constexpr const char* kLapGeneration = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";

// A stored-form sample blob of `samples` samples.
inline storage::CompressedTelemetryBlob cloud_lap_blob(int samples = 50) {
    std::string text = "[";
    for (int i = 0; i < samples; ++i) {
        telemetry::CompressedTelemetrySample sample;
        sample.ts = static_cast<std::uint32_t>(i * 16);
        sample.d = static_cast<std::uint16_t>(i * 10);
        sample.s = 40.0F + static_cast<float>(i);
        if (i > 0) text += ',';
        telemetry::serialize_compressed_telemetry_sample(sample, text);
    }
    text += ']';
    auto blob = storage::compress_telemetry_blob(text);
    if (!blob) throw std::runtime_error("no blob");
    return *blob;
}

inline std::string blob_text(const storage::CompressedTelemetryBlob& blob) {
    return {reinterpret_cast<const char*>(blob.gzip.data()), blob.gzip.size()};
}

// The companion of the lap as the cloud sends it: its own entry agrees with
// the reply's metadata and carries no digests.
inline HistoricalCompanionDto cloud_lap_companion() {
    HistoricalCompanionDto companion;
    companion.session_id = *core::parse_uuid(kLapSession);
    companion.lap_id = *core::parse_uuid(kLapLap);
    companion.inventory_complete = true;
    companion.total_laps = 1;
    companion.corners_complete = true;
    telemetry::HistoricalLapDto lap;
    lap.lap_id = companion.lap_id;
    lap.derived_lap_time_ms = 91234;
    lap.sim_clean = true;
    lap.analysis_version = 3;
    companion.laps.push_back(lap);
    return companion;
}

// The selected lap of the history detail, as the metadata describes it.
inline telemetry::DetailLap cloud_detail_lap() {
    telemetry::DetailLap lap;
    lap.lap_id = *core::parse_uuid(kLapLap);
    lap.derived_lap_time_ms = 91234;
    lap.sim_clean = true;
    lap.analysis_version = 3;
    return lap;
}

// The lap's detail document on the inventory page at `offset`, as the
// "viewer" of a reply.
inline core::Json cloud_detail_viewer(const telemetry::DetailLap& selected, std::uint64_t offset = 0) {
    telemetry::LocalLapsPage page;
    page.inventory.total_count = offset + 1;
    page.inventory.offset = offset;
    page.inventory.complete = offset == 0;
    page.inventory.laps.push_back(telemetry::selected_lap_entry(selected));
    page.selected_lap = selected;
    const telemetry::ReadBudget budget{.cancel = {},
                                       .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20},
                                       .clock = nullptr};
    auto document =
        telemetry::local_history_detail_document(page, *core::parse_uuid(kLapSession), *core::parse_uuid(kLapLap), budget);
    if (!document) throw std::runtime_error("no detail document");
    return core::Json{{"schemaVersion", 1},           {"contract", document->contract},
                      {"ownerId", kUserId},            {"sessionId", kLapSession},
                      {"lapId", kLapLap},              {"sim", "iracing"},
                      {"metadataSha256", document->metadata_sha256}, {"metadataJson", document->metadata_json}};
}

// The companion JSON of a reply with history detail: the companion and,
// unless left out, the viewer.
inline std::string detail_frame_text(const std::optional<core::Json>& viewer) {
    std::string text = R"({"companion":)" + write_canonical_companion(cloud_lap_companion());
    if (viewer) text += R"(,"viewer":)" + core::write_json(*viewer);
    return text + "}";
}

inline std::string cloud_detail_frame(const telemetry::DetailLap& selected, std::uint64_t offset = 0) {
    return detail_frame_text(cloud_detail_viewer(selected, offset));
}

// The parts of a reply, each changeable before it is put together.
struct LapReplyParts {
    explicit LapReplyParts(const storage::CompressedTelemetryBlob& blob) : body(blob_text(blob)) {
        metadata = core::Json{{"schemaVersion", 1},       {"ownerId", kUserId},        {"sessionId", kLapSession},
                              {"lapId", kLapLap},          {"sim", "iracing"},          {"metadataRevision", "rev-7"},
                              {"derivedLapTimeMs", 91234}, {"officialLapTimeMs", nullptr}, {"simClean", true},
                              {"analysisVersion", 3}};
        generation = core::Json{{"schemaVersion", 1},
                                {"contract", "divuved-corner-snapshot-v1"},
                                {"head",
                                 {{"schemaVersion", 1},
                                  {"contract", "divuved-corner-snapshot-v1"},
                                  {"codec", "serde-json-compact-v1"},
                                  {"generationId", kLapGeneration},
                                  {"sessionId", kLapSession},
                                  {"lapId", kLapLap},
                                  {"analysisVersion", 3},
                                  {"compressedSha256", blob.compressed_sha256},
                                  {"decodedSha256", blob.decoded_sha256},
                                  {"sourceMetadataSha256", std::string(64, 'a')},
                                  {"cornerSnapshotSha256", std::string(64, 'b')},
                                  {"state", "completed"}}}};
    }

    // The framed form around `companion`.
    // The framed form of a detail reply around `detail_frame`, under the detail contract.
    void detail(const std::string& detail_frame) {
        frame(detail_frame);
        extra.emplace_back("x-divuved-historical-detail-contract", "divuved-history-detail-v1");
    }

    void frame(const std::string& companion) {
        std::string framed(4, '\0');
        const auto length = static_cast<std::uint32_t>(companion.size());
        for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
        body = framed + companion + body;
        metadata["companionSha256"] = core::sha256_hex(companion);
        type = "application/vnd.zarnel.analysis-lap";
        extra.emplace_back("x-divuved-corner-acceleration-policy", "explicit-g-v1");
    }

    test::FakeHeaders headers() const {
        test::FakeHeaders all{{"x-divuved-analysis-metadata", metadata_header.value_or(test::base64url(core::write_json(metadata)))},
                              {"x-divuved-corner-snapshot-contract", "divuved-corner-snapshot-v1"},
                              {"x-divuved-analysis-generation",
                               generation_header.value_or(test::base64url(core::write_json(generation)))}};
        all.insert(all.end(), extra.begin(), extra.end());
        std::erase_if(all, [this](const auto& header) { return header.first == dropped; });
        return all;
    }

    HttpResponse response() const {
        HttpResponse made;
        made.status = 200;
        made.headers = headers();
        if (!type.empty()) made.headers.emplace_back("Content-Type", type);
        made.body = body;
        return made;
    }

    test::FakeReply reply() const { return test::FakeReply(200, body, type, headers()); }

    core::Json metadata;
    core::Json generation;
    std::optional<std::string> metadata_header;
    std::optional<std::string> generation_header;
    std::string body;
    std::string type = "application/gzip";
    test::FakeHeaders extra;
    // A header left out.
    std::string dropped;
};

}  // namespace zv::sync::testing
