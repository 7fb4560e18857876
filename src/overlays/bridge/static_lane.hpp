#pragma once

// The static lane: overlay data that is large and changes rarely, sent to
// the overlay page apart from the visual frames. Its one asset is the
// reference line of a reference lap, which the referenceLine widget draws.
// The controller builds the asset's script once per key, queues it for the
// scene window when it changes, again every 5 s while it is wanted and at
// once after the window was rebuilt; the page skips a key it has accepted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::overlays {

inline constexpr std::size_t kStaticKeyByteCap = 1024;
inline constexpr std::size_t kStaticAssetByteCap = 98'304;
inline constexpr std::string_view kReferenceLineAssetKind = "referenceLine";

enum class ReferenceLinePointKind : std::uint8_t { brake, turn_in, mrp, throttle };

struct ReferenceLinePoint {
    std::uint16_t zone = 0;
    ReferenceLinePointKind kind = ReferenceLinePointKind::brake;
    float fraction = 0.0F;
    float speed_mps = 0.0F;
    std::uint8_t peak_pct = 0;
};

struct ReferenceLineAsset {
    std::uint8_t schema_version = 1;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::string identity_key;
    std::uint32_t revision = 0;
    std::uint32_t lap_time_ms = 0;
    std::string driven_at;
    bool verified = false;
    float length_m = 0.0F;
    std::vector<std::pair<std::int32_t, std::int32_t>> pts;
    std::vector<std::uint8_t> brk;
    std::vector<std::uint8_t> thr;
    std::vector<ReferenceLinePoint> points;
};

// "<sim>:<generation>:<contextRevision>|<identityKey>|<revision>".
std::string static_asset_key(const ReferenceLineAsset& asset);

// The whole script, or none when the key and kind pass 1,024 bytes, the
// document 98,304 bytes, or the text is not valid UTF-8.
std::optional<std::string> build_static_asset_script(const ReferenceLineAsset& asset);

// What the scene in use asks of the static lane this tick: the kind, and the
// asset when there is one for the live context of the frame.
struct StaticAssetRequest {
    std::string kind;
    std::shared_ptr<const ReferenceLineAsset> asset;
};

// The request of a scene: one for its first enabled referenceLine widget;
// the asset only when it was made for this simulator and live context.
std::vector<StaticAssetRequest> static_asset_requests(const std::vector<readout::Widget>& widgets,
                                                      std::shared_ptr<const ReferenceLineAsset> asset,
                                                      core::SimulatorKind sim, std::uint64_t generation,
                                                      std::uint64_t context_revision);

// A script to queue, or a refusal at the byte cap to count.
struct StaticLaneOutcome {
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> queue;  // kind, script
    std::uint64_t refused = 0;
    bool warn = false;  // log the over-cap warning now
};

// The controller's cache of built scripts, one entry per kind.
class StaticLane {
public:
    // `window_builds` counts the scene window's builds: a rebuilt window gets
    // every wanted asset again at once.
    StaticLaneOutcome step(const std::vector<StaticAssetRequest>& requests, std::uint64_t window_builds,
                           core::MonotonicTime now);

private:
    struct Entry {
        std::string kind;
        std::optional<std::string> built_key;
        std::shared_ptr<const std::string> built_script;
        std::optional<std::string> sent_key;
        std::optional<core::MonotonicTime> sent_at;
        bool requested = false;
    };
    std::vector<Entry> entries_;
    std::optional<core::MonotonicTime> last_warning_;
    std::optional<std::uint64_t> window_builds_;
};

}  // namespace zv::overlays
