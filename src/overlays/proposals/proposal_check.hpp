#pragma once

// Whether an engineer's scene proposal may be shown to the driver, and what
// exactly it would do: its actions become the scene store's own, are tried
// one after the other on a copy of the document, and give either the plan
// (actions, the document afterwards, the visible changes) or every reason
// it is refused. Pure: the caller hands in the document and the displays.

#include "core/json.hpp"
#include "overlays/editor/placement_geometry.hpp"
#include "overlays/proposals/proposal_changes.hpp"
#include "overlays/proposals/proposal_request.hpp"
#include "readout/scene/scene_actions.hpp"
#include "readout/scene/scene_document.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::overlays {

// Where the driver's car is; proposals are made and applied only up to the pit stall.
enum class CarLocation : std::uint8_t { SimClosed, Garage, PitStall, OnTrack, LiveOff, Unknown };

inline constexpr std::array<std::string_view, 6> car_location_names{"simClosed", "garage",  "pitStall",
                                                                    "onTrack",   "liveOff", "unknown"};

enum class ProposalIssueCode : std::uint8_t {
    Invalid,
    Empty,
    TooManyActions,
    NoteTooLong,
    Conflict,
    OnTrack,
    NotFound,
    DuplicateId,
    NotOffered,
    UnknownSetting,
    InvalidValue,
    NotApplicable,
    InvalidOpacity,
    InvalidGeometry,
    BelowMinimumSize,
    Overlaps,
    NoRoom,
    UnknownDisplay,
    LastScene,
    SceneLimit,
    ConfirmationRequired,
    LmuUnsupported,
    OverlaysOff,
    Unavailable,
};

inline constexpr std::array<std::string_view, 24> proposal_issue_code_names{
    "invalid",        "empty",          "tooManyActions",   "noteTooLong",    "conflict",
    "onTrack",        "notFound",       "duplicateId",      "notOffered",     "unknownSetting",
    "invalidValue",   "notApplicable",  "invalidOpacity",   "invalidGeometry", "belowMinimumSize",
    "overlaps",       "noRoom",         "unknownDisplay",   "lastScene",      "sceneLimit",
    "confirmationRequired", "lmuUnsupported", "overlaysOff", "unavailable"};

struct ProposalIssue {
    ProposalIssueCode code{};
    std::optional<std::size_t> action;
    std::optional<std::string> scene_id;
    std::optional<readout::WidgetKind> widget;
    std::optional<readout::WidgetKind> with;
    std::optional<std::string> detail;
};

using ProposalIssues = std::vector<ProposalIssue>;

// {"code", "action"?, "sceneId"?, "widget"?, "with"?, "detail"?}.
core::Json proposal_issue_json(const ProposalIssue& issue);
core::Json proposal_issues_json(const ProposalIssues& issues);

inline constexpr std::size_t kMaxProposalActions = 40;
inline constexpr std::size_t kMaxProposalNoteChars = 400;

// More than 400 characters (not bytes): noteTooLong.
std::optional<ProposalIssue> check_proposal_note(const std::optional<std::string>& note);
// Past the pit stall: onTrack with the location's name.
std::optional<ProposalIssue> car_location_issue(CarLocation location);

std::string_view car_location_name(CarLocation location);

// What a check is judged against: the displays offered to proposals, the
// current document, where the car is, and whether Le Mans Ultimate scenes
// may change (asked only when the request touches one).
struct ProposalContext {
    std::vector<PlacementDisplay> displays;
    readout::SceneSettings document;
    CarLocation car_location = CarLocation::Unknown;
    bool lmu_supported = true;
};

struct ProposalPlan {
    // Every placement and edit as a setWidget with the whole new widget.
    std::vector<readout::SceneAction> actions;
    // The document after them, one revision on.
    readout::SceneSettings preview;
    std::vector<ProposalChange> changes;
    std::vector<std::string> scene_ids;
    bool destructive = false;
};

// The plan, or a non-empty list of every reason it is refused.
std::expected<ProposalPlan, ProposalIssues> overlay_proposal_check(const SceneRequest& request,
                                                                   const ProposalContext& context);

// 2 when no scene has the id, 1 when its widgets differ from the
// recommendation for its simulator and the session, else 0.
std::uint8_t recommended_layout_differs(const std::vector<readout::Scene>& scenes, std::string_view scene_id,
                                        readout::SceneSessionKind session);

// Whether the action concerns a Le Mans Ultimate scene of `scenes`, as the store asks it.
bool proposal_targets_lmu_scene(const SceneRequest& request, const std::vector<readout::Scene>& scenes);

}  // namespace zv::overlays
