#pragma once

// The selectors of stored context that engineer turns, voice bindings and
// answer panels carry: a lap, a setup version, a race, a preparation phase,
// a window of a stored lap, or a page of the front end. They carry no tag:
// a value is tried as each form in turn and the first that reads wins.
// Reading checks only the shape, the fixed `source` texts, the page, kind
// and channel names and the integer widths; the value rules are the
// acceptance check's.

#include "core/json.hpp"
#include "history/lap_request.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::engineer {

struct SetupContextSelector {
    std::string source;  // "setup" once accepted; any text reads
    std::string setup_id;
    std::string version_id;
    std::string sim;
    std::string resource_digest;

    friend bool operator==(const SetupContextSelector&, const SetupContextSelector&) = default;
};

// `source` is always "race".
struct RaceContextSelector {
    std::string race_event_id;
    std::string revision;

    friend bool operator==(const RaceContextSelector&, const RaceContextSelector&) = default;
};

// `source` is always "phase".
struct PhaseContextSelector {
    std::string race_event_id;
    std::string preparation_id;
    std::string phase_id;
    std::string revision;

    friend bool operator==(const PhaseContextSelector&, const PhaseContextSelector&) = default;
};

enum class SpatialSelectionKind : std::uint8_t { zone = 0, range = 1, point = 2 };

enum class SelectionChannel : std::uint8_t {
    speed = 0,
    brake = 1,
    throttle = 2,
    gear = 3,
    rpm = 4,
    yaw_rate = 5,
    steering = 6,
};

// Positions in ten-thousandths of a lap. A point's position is `start`;
// its `end` stays 0.
struct SpatialSelection {
    SpatialSelectionKind kind = SpatialSelectionKind::zone;
    SelectionChannel channel = SelectionChannel::speed;
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    friend bool operator==(const SpatialSelection&, const SpatialSelection&) = default;
};

// `source` is always "selection".
struct SpatialContextSelector {
    std::string selection_id;
    history::LapContextSelector lap;
    SpatialSelection selection;
};

enum class ContextPage : std::uint8_t {
    home = 0,
    sessions = 1,
    preparations = 2,
    overlays = 3,
    controls = 4,
    settings = 5,
    engineer = 6,
};

// `source` is always "page".
struct PageContextSelector {
    ContextPage page = ContextPage::home;

    friend bool operator==(const PageContextSelector&, const PageContextSelector&) = default;
};

// In the order the forms are tried.
using ContextSelector = std::variant<history::LapContextSelector, SetupContextSelector, RaceContextSelector,
                                     PhaseContextSelector, SpatialContextSelector, PageContextSelector>;

// What a list reports when one of its elements reads as no form.
inline constexpr std::string_view kNoContextSelectorForm =
    "data did not match any variant of untagged enum ContextSelector";

// Each form from an object of exactly its keys or the array of exactly its
// field values; the error names the key or value at fault.
std::expected<SetupContextSelector, core::JsonError> read_setup_context_selector(const core::Json& value);
std::expected<RaceContextSelector, core::JsonError> read_race_context_selector(const core::Json& value);
std::expected<PhaseContextSelector, core::JsonError> read_phase_context_selector(const core::Json& value);
std::expected<SpatialContextSelector, core::JsonError> read_spatial_context_selector(const core::Json& value);
std::expected<PageContextSelector, core::JsonError> read_page_context_selector(const core::Json& value);
// Tagged by `kind`; an object only.
std::expected<SpatialSelection, core::JsonError> read_spatial_selection(const core::Json& value);

// The first form that reads; none gives kNoContextSelectorForm.
std::expected<ContextSelector, core::JsonError> read_context_selector(const core::Json& value);
// An array of selectors in array order; one element that reads as no form
// fails the whole list.
std::expected<std::vector<ContextSelector>, core::JsonError> read_context_selectors(const core::Json& value);

}  // namespace zv::engineer
