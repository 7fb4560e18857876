#pragma once

// One phase of a cached race programme, as the web application wrote it, and
// the few facts the race matching and the programme cache read from it.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::sync {

// The session type of a practice phase: 1 to 10 for "fp1" to "fp10", 11 for
// "quali".
struct PracticeType {
    std::uint8_t value = 1;

    friend bool operator==(const PracticeType&, const PracticeType&) = default;
    friend auto operator<=>(const PracticeType&, const PracticeType&) = default;
};
inline constexpr PracticeType kQualifying{11};

// Exactly "quali", or "fp" and 1 to 10 without a leading zero.
std::optional<PracticeType> parse_practice_type(std::string_view text);

struct ProgrammePhase {
    std::string id;    // empty unless the document's `id` is a text
    std::string name;  // likewise for `name`
    std::optional<double> order;
    std::optional<std::string> session_type;
    std::optional<std::string> on_miss;
    core::Json document;  // kept whole
};

// Never fails: a document that is not an object gives empty texts and no
// optional fields.
ProgrammePhase build_programme_phase(const core::Json& document);

// The document's `items`; empty when it has none.
std::span<const core::Json> phase_items(const ProgrammePhase& phase);

// A session type that reads as a practice type; "quali" only for a phase
// with a version-2 qualifying measure.
std::optional<PracticeType> phase_practice_type(const ProgrammePhase& phase);

}  // namespace zv::sync
