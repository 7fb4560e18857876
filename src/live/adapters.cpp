/*
 * Tests an adapter against a fixed table of reviewed rows, and a session identity against the key
 * form of its simulator. Neither keeps state; the key tests rest on the prefix helpers of the
 * channel checks.
 */
#include "live/adapters.hpp"

#include <array>

#include "live/channel_checks.hpp"

namespace zv::live {

namespace {

struct ReviewedRow {
    SimulatorKind simulator;
    std::string_view id;
    std::string_view layout_version;
};

// A row matches only as a whole, so a listed id under the other simulator or with another layout
// version is refused.
constexpr std::array<ReviewedRow, 3> kReviewed{{
    {SimulatorKind::iracing, kIracingAdapterId, kIracingLayoutVersion},
    {SimulatorKind::lmu, kLmuCandidateAdapterId, kLmuNativeLayoutId},
    {SimulatorKind::lmu, kLmuSdkAdapterId, kLmuNativeLayoutId},
}};

static_assert(kLmuNativeLayoutId.size() == 29);
// Characters 8 to 15 follow "lmu-sdk-". Changing the digest's first digits or the layout id alone
// stops the build.
static_assert(kLmuNativeLayoutId.substr(8, 8) == kLmuSdkHeaderSha256.substr(0, 8));

bool lmu_key(const IdentityPart& part, std::string_view prefix) {
    return part.key && has_prefix_without_space(*part.key, prefix);
}

}  // namespace

bool is_reviewed_adapter(const AdapterDto& adapter, SimulatorKind simulator) {
    if (adapter.qualification == AdapterQualification::unsupported || !adapter.layout_version) return false;
    for (const ReviewedRow& row : kReviewed) {
        if (row.simulator == simulator && row.id == adapter.id && row.layout_version == *adapter.layout_version) {
            return true;
        }
    }
    return false;
}

bool is_canonical_identity(const SessionIdentityDto& identity, bool lmu) {
    if (!lmu) {
        // An absent key passes has_prefix_and_u32, so an iRacing identity without car or track is
        // canonical too.
        return has_prefix_and_u32(identity.car.key, kIracingCarPrefix) &&
               has_prefix_and_u32(identity.track.key, kIracingTrackPrefix) && !identity.layout.is_known() &&
               !identity.variant.is_known();
    }
    if (!identity.car.is_known() || !identity.track.is_known() || !identity.layout.is_known()) {
        // One unknown part among car, track and layout is accepted only when all are unknown; a
        // half-filled identity fails.
        return !identity.car.is_known() && !identity.track.is_known() && !identity.layout.is_known() &&
               !identity.variant.is_known();
    }
    return !identity.variant.is_known() && lmu_key(identity.car, kLmuCarPrefix) &&
           lmu_key(identity.track, kLmuTrackPrefix) && lmu_key(identity.layout, kLmuLayoutPrefix);
}

}  // namespace zv::live
