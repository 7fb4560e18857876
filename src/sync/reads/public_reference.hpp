#pragma once

// A lap another driver shared publicly, read for an anchor session of the
// signed-in driver through "desktop-public-reference": the request's rules
// and the field-by-field check of the resource a reply's frame describes
// (the lap, its analysis generation and its corners).

#include "history/display_samples.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "sync/reads/imported_reference.hpp"
#include "telemetry/host_failure.hpp"

#include <expected>
#include <optional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kPublicReferencePath = "/functions/v1/desktop-public-reference";
inline constexpr std::string_view kPublicReferenceMediaType = "application/vnd.zarnel.public-reference";
inline constexpr std::string_view kPublicReadContract = "divuved-public-reference-read-v1";

struct PublicReferenceRequest {
    std::int64_t schema_version = 0;
    core::OwnerScope scope;
    std::string request_id;
    std::string anchor_session_id;
    std::string reference_lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext expected_track_context;
};

// invalidData unless schema 1, an owner, the track rules of the imported
// read and canonical RFC 4122 request, anchor and lap ids.
std::expected<void, HostFailureKind> validate_public_reference_request(const PublicReferenceRequest& request);

// An object with as many keys as `keys` and every one of them.
bool has_exactly_keys(const core::Json& value, std::initializer_list<std::string_view> keys);

// Every rule of the resource: its keys, the request's and the scope's
// identities, the revisions, the public lap, and either no generation (and
// no corners) or a completed generation whose corners hold against the lap.
bool public_reference_resource_matches(const core::Json& resource, const PublicReferenceRequest& request,
                                       const core::OwnerScope& scope);

// A public frame whose header passed every check and whose payload has the
// announced digest; the samples are not decoded yet. The payload is a view
// into the body.
struct CheckedPublicFrame {
    core::Json resource;
    std::string representation;  // "gzip", "json" or "inlineJson"
    std::string source_sha256;
    std::optional<std::string> decoded_sha256;
    std::string_view payload;
};
std::expected<CheckedPublicFrame, HostFailureKind> check_public_reference_frame(std::string_view body,
                                                                               const PublicReferenceRequest& request,
                                                                               const core::OwnerScope& scope,
                                                                               const telemetry::ReadBudget& budget);

// A public frame checked as above, its display samples decoded, and, when the
// resource names an analysis generation, the payload bound to it: the gzip
// digest exactly when the payload is gzip, and the decoded digest of the
// header, the generation and the samples all equal (else contentChanged).
// Run on the blocking pool by the public reference read.
struct DecodedPublicFrame {
    CheckedPublicFrame frame;  // the header's values; the payload still views the body
    history::DisplaySampleSet samples;
};
std::expected<DecodedPublicFrame, HostFailureKind> decode_public_reference_frame(std::string_view body,
                                                                                 const PublicReferenceRequest& request,
                                                                                 const core::OwnerScope& scope,
                                                                                 const telemetry::ReadBudget& budget);

// The command's answer of a decoded frame: the resource as received, then
// the samples' representation, scale evidence, digests, count, input size
// and text (which must be UTF-8, else invalidData).
std::expected<core::Json, HostFailureKind> public_reference_result(DecodedPublicFrame decoded);

// The public lap for the request's anchor session, raced against the
// budget's cancel flag, its deadline and an account change; the answer only
// while the account is still the request's.
core::async::Task<std::expected<core::Json, HostFailureKind>> fetch_public_reference(
    std::shared_ptr<SyncService> service, PublicReferenceRequest request, telemetry::ReadBudget budget);

}  // namespace zv::sync
