#pragma once

// One phase of a cached race programme, as the web application wrote it, and
// the few facts the race matching and the programme cache read from it.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The document's `status` when it is a text.
std::optional<std::string> phase_status(const ProgrammePhase& phase);

struct PhaseItemProgress {
    std::uint64_t total = 0;
    std::uint64_t done = 0;

    friend bool operator==(const PhaseItemProgress&, const PhaseItemProgress&) = default;
};
// The items that count and those of them completed. The newer form (with
// `purpose`) counts no condition items, and an optional phase of that form
// counts for nothing.
PhaseItemProgress phase_item_progress(const ProgrammePhase& phase);

// Some primary item is not an object with `completed` true.
bool phase_has_open_primary(const ProgrammePhase& phase);

// A finite number above zero and below 1e15, rounded half away from zero.
std::optional<std::int64_t> completion_timestamp_of(const core::Json* value);

// `completedAt` of a phase whose status is exactly "completed".
std::optional<std::int64_t> phase_completed_at(const ProgrammePhase& phase);

// A primary item that a run recorded on this PC met: (phase id, item id).
struct CompletionMark {
    std::string phase_id;
    std::string item_id;

    friend bool operator==(const CompletionMark&, const CompletionMark&) = default;
    friend auto operator<=>(const CompletionMark&, const CompletionMark&) = default;
};

// A copy of the phase documents in which the primary items the marks name
// are completed; condition items are never marked.
std::vector<core::Json> apply_completed_marks(std::span<const core::Json> phases,
                                              std::span<const CompletionMark> marks);

}  // namespace zv::sync
