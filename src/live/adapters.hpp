#pragma once

// Which adapters are reviewed for timing work, and which identities have the
// canonical key form. Both are pure rules every frame gate and consumer calls.

#include <string_view>

#include "live/frame.hpp"

namespace zv::live {

// SHA-256 of the shared-memory layout description that the reviewed Le Mans
// Ultimate decoder follows; the source logs it in full, the layout id carries
// its first eight digits. Pinned with the reviewed layout: change both together.
inline constexpr std::string_view kLmuSdkHeaderSha256 =
    "f8401431218e31f6d8d8512d36b2f5fbd28c98004cb86d6bdc933d05df0b46a0";
// "lmu-sdk-" + eight digits of the digest + "-pack4-" + the section's byte length.
inline constexpr std::string_view kLmuNativeLayoutId = "lmu-sdk-f8401431-pack4-324820";

inline constexpr std::string_view kIracingCarPrefix = "iracing:car:";
inline constexpr std::string_view kIracingTrackPrefix = "iracing:track:";
inline constexpr std::string_view kLmuCarPrefix = "lmu:car:";
inline constexpr std::string_view kLmuTrackPrefix = "lmu:track:";
inline constexpr std::string_view kLmuLayoutPrefix = "lmu:layout:";

// An unsupported adapter never is; otherwise one whose simulator, id and
// present layout version match a reviewed row.
bool is_reviewed_adapter(const AdapterDto& adapter, SimulatorKind simulator);

// iRacing: numeric car and track keys where present, never a layout or variant.
// Le Mans Ultimate: either all four parts unknown, or car, track and layout
// keys with their prefixes and no white space, and no variant.
bool is_canonical_identity(const SessionIdentityDto& identity, bool lmu);

}  // namespace zv::live
