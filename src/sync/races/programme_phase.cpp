/*
 * Reads phase documents leniently: a member that is missing or of the wrong type counts as absent
 * instead of raising an error. build_programme_phase copies the document and lifts out a few
 * fields, and the other functions look up items, status and progress in that copy on demand. Role,
 * version and kind of an item come from its `measure` object through measure_member.
 * apply_completed_marks is the one function that changes documents, and it does so on its own
 * copy.
 */
#include "sync/races/programme_phase.hpp"

#include <algorithm>
#include <cmath>

namespace zv::sync {

namespace {

// The caller makes sure that `object` is a JSON object.
std::optional<std::string> phase_text_member(const core::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The member `key` of the item's `measure` object; none when either is missing.
const core::Json* measure_member(const core::Json& item, const char* key) {
    // The returned pointer refers into `item`, so it is valid only while the item lives and is not
    // changed.
    if (!item.is_object()) return nullptr;
    const auto measure = item.find("measure");
    if (measure == item.end() || !measure->is_object()) return nullptr;
    const auto member = measure->find(key);
    return member == measure->end() ? nullptr : &*member;
}

bool is_v2_qualifying_item(const core::Json& item) {
    // Compared as a number, so 2 and 2.0 both match, while the text "2" does not.
    const auto* version = measure_member(item, "version");
    const auto* kind = measure_member(item, "kind");
    return version != nullptr && version->is_number() && version->get<double>() == 2.0 && kind != nullptr &&
           kind->is_string() && kind->get<std::string>() == "qualifying";
}

bool phase_item_has_role(const core::Json& item, std::string_view role) {
    const auto* found = measure_member(item, "role");
    return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == role;
}

// Only a boolean true counts; a missing member, 1 or "true" leaves the item open.
bool phase_item_completed(const core::Json& item) {
    if (!item.is_object()) return false;
    const auto completed = item.find("completed");
    return completed != item.end() && completed->is_boolean() && completed->get<bool>();
}

}  // namespace

std::optional<PracticeType> parse_practice_type(std::string_view text) {
    if (text == "quali") return kQualifying;
    if (!text.starts_with("fp")) return std::nullopt;
    const auto digits = text.substr(2);
    // The front test refuses "fp0" and "fp01", and the length test keeps the arithmetic below to
    // two digits.
    if (digits.empty() || digits.size() > 2 || digits.front() == '0') return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
    // "fp10" gives 1 * 10 + 0 = 10 and passes. "fp11" has to fail here, since 11 is the value of
    // kQualifying and the phase would otherwise read as qualifying.
    if (value < 1 || value > 10) return std::nullopt;
    return PracticeType{static_cast<std::uint8_t>(value)};
}

ProgrammePhase build_programme_phase(const core::Json& document) {
    ProgrammePhase phase;
    // Copied before the object test, so the document is kept even when no field can be read from
    // it.
    phase.document = document;
    if (!document.is_object()) return phase;
    phase.id = phase_text_member(document, "id").value_or("");
    phase.name = phase_text_member(document, "name").value_or("");
    if (const auto order = document.find("order"); order != document.end() && order->is_number()) {
        phase.order = order->get<double>();
    }
    phase.session_type = phase_text_member(document, "sessionType");
    phase.on_miss = phase_text_member(document, "onMiss");
    return phase;
}

// The span points into phase.document, so the phase must outlive it and its items must not change
// meanwhile.
std::span<const core::Json> phase_items(const ProgrammePhase& phase) {
    if (!phase.document.is_object()) return {};
    const auto items = phase.document.find("items");
    if (items == phase.document.end() || !items->is_array()) return {};
    return std::span<const core::Json>(items->get_ref<const core::Json::array_t&>());
}

std::optional<PracticeType> phase_practice_type(const ProgrammePhase& phase) {
    if (!phase.session_type) return std::nullopt;
    const auto type = parse_practice_type(*phase.session_type);
    // An fp type is accepted without a look at the items; qualifying alone needs at least one
    // matching item to count.
    if (!type || *type != kQualifying) return type;
    const auto items = phase_items(phase);
    const bool qualifying = std::any_of(items.begin(), items.end(), is_v2_qualifying_item);
    return qualifying ? type : std::nullopt;
}

std::optional<std::string> phase_status(const ProgrammePhase& phase) {
    if (!phase.document.is_object()) return std::nullopt;
    return phase_text_member(phase.document, "status");
}

PhaseItemProgress phase_item_progress(const ProgrammePhase& phase) {
    const auto& document = phase.document;
    // The form is decided for this phase by itself, unlike in practice_phases, where one phase
    // decides for the list.
    const bool newer_form = document.is_object() && document.contains("purpose");
    if (newer_form) {
        const auto optional = document.find("isOptional");
        if (optional != document.end() && optional->is_boolean() && optional->get<bool>()) return {};
    }
    PhaseItemProgress progress;
    for (const auto& item : phase_items(phase)) {
        // With one completed primary item, one open primary item and one condition item, the newer
        // form gives 1 of 2. In the older form the condition item counts too, so the total is 3.
        if (newer_form && phase_item_has_role(item, "condition")) continue;
        ++progress.total;
        if (phase_item_completed(item)) ++progress.done;
    }
    return progress;
}

bool phase_has_open_primary(const ProgrammePhase& phase) {
    const auto items = phase_items(phase);
    // A phase with no primary items has none open and gives false.
    return std::any_of(items.begin(), items.end(), [](const core::Json& item) {
        return phase_item_has_role(item, "primary") && !phase_item_completed(item);
    });
}

std::optional<std::int64_t> completion_timestamp_of(const core::Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    // The upper bound keeps the value well inside std::int64_t and in the range where a double
    // holds whole numbers exactly. For example 1234.5 becomes 1235.
    if (!std::isfinite(number) || number <= 0 || number >= 1e15) return std::nullopt;
    return static_cast<std::int64_t>(std::round(number));
}

std::optional<std::int64_t> phase_completed_at(const ProgrammePhase& phase) {
    // This also proves that the document is an object, because phase_status gives none otherwise,
    // so the lookup below is valid.
    if (phase_status(phase) != "completed") return std::nullopt;
    const auto found = phase.document.find("completedAt");
    return completion_timestamp_of(found == phase.document.end() ? nullptr : &*found);
}

std::vector<core::Json> apply_completed_marks(std::span<const core::Json> phases,
                                              std::span<const CompletionMark> marks) {
    std::vector<core::Json> marked(phases.begin(), phases.end());
    if (marks.empty()) return marked;
    for (auto& document : marked) {
        const auto phase_id = build_programme_phase(document).id;
        if (!document.is_object()) continue;
        const auto items = document.find("items");
        if (items == document.end() || !items->is_array()) continue;
        for (auto& item : *items) {
            // Having a role also means the item is an object, which the lookup of `id` and the
            // write of `completed` below rely on.
            if (!phase_item_has_role(item, "primary")) continue;
            const auto id = item.find("id");
            if (id == item.end() || !id->is_string()) continue;
            const auto& item_id = id->get_ref<const std::string&>();
            const bool named = std::any_of(marks.begin(), marks.end(), [&](const CompletionMark& mark) {
                return mark.phase_id == phase_id && mark.item_id == item_id;
            });
            // Adds the member when it is missing and replaces any other value, so an item already
            // completed stays so. Items that no mark names keep what they had.
            if (named) item["completed"] = true;
        }
    }
    return marked;
}

}  // namespace zv::sync
