/*
 * Reads a camera focus from JSON in two steps: the tag is split off and picks the form, then what
 * remains is read as a record whose keys depend on that form. Either step's error is returned at
 * once, so a partly filled focus never leaves here.
 */
#include "sim_controls/camera_focus.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

#include <array>
#include <span>
#include <string_view>

namespace zv::sim_controls {

namespace {

// In the order of CameraFocusKind.
constexpr std::array<std::string_view, 5> kCameraFocusKinds = {"position", "carNumber", "leader", "incident",
                                                               "mostExciting"};
constexpr std::array<std::string_view, 1> kFocusPositionKeys = {"position"};
constexpr std::array<std::string_view, 1> kFocusNumberKeys = {"number"};

}  // namespace

std::expected<CameraFocus, core::JsonError> read_camera_focus(const core::Json& value) {
    const auto tagged = ZV_TRY(core::split_tagged_value(value, "kind", kCameraFocusKinds, "CameraFocus"));
    CameraFocus focus;
    // The tag's index becomes the enum value directly, so a kind added to one list must take the
    // same place in the other: "carNumber" is index 1, as is car_number.
    focus.kind = static_cast<CameraFocusKind>(tagged.form);
    std::span<const std::string_view> keys;
    if (focus.kind == CameraFocusKind::position) keys = kFocusPositionKeys;
    if (focus.kind == CameraFocusKind::car_number) keys = kFocusNumberKeys;
    const auto record = ZV_TRY(core::Record::read(tagged.rest, core::RecordShape{.name = "CameraFocus", .fields = keys}));
    if (focus.kind == CameraFocusKind::position) focus.position = ZV_TRY(record.get<std::uint16_t>("position"));
    if (focus.kind == CameraFocusKind::car_number) focus.number = ZV_TRY(record.get<std::string>("number"));
    return focus;
}

}  // namespace zv::sim_controls
