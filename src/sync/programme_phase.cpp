/*
 * Reads a programme phase from JSON and works out which practice session it stands for. Building
 * is lenient: members that are missing or of the wrong type become empty or absent, and the whole
 * document is kept beside the extracted fields. Items are not extracted but looked up in that kept
 * document on demand. The practice type needs both, as the session type text alone does not settle
 * a qualifying phase.
 */
#include "sync/programme_phase.hpp"

#include <algorithm>

namespace zv::sync {

namespace {

// A member of another type counts as missing, so a number under "id" does not throw.
std::optional<std::string> phase_text_member(const core::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The member `key` of the item's `measure` object; none when either is missing.
const core::Json* measure_member(const core::Json& item, const char* key) {
    if (!item.is_object()) return nullptr;
    const auto measure = item.find("measure");
    if (measure == item.end() || !measure->is_object()) return nullptr;
    const auto member = measure->find(key);
    return member == measure->end() ? nullptr : &*member;
}

// The version is compared as a double, so 2 and 2.0 both match, while the string "2" does not.
bool is_v2_qualifying_item(const core::Json& item) {
    const auto* version = measure_member(item, "version");
    const auto* kind = measure_member(item, "kind");
    return version != nullptr && version->is_number() && version->get<double>() == 2.0 && kind != nullptr &&
           kind->is_string() && kind->get<std::string>() == "qualifying";
}

}  // namespace

// Accepts "quali" and "fp1" to "fp10", in lower case only. "fp01" fails on its leading zero, "fp"
// has no digits, and "fp11" reads as 11 and fails the range.
std::optional<PracticeType> parse_practice_type(std::string_view text) {
    if (text == "quali") return kQualifying;
    if (!text.starts_with("fp")) return std::nullopt;
    const auto digits = text.substr(2);
    if (digits.empty() || digits.size() > 2 || digits.front() == '0') return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // At most two checked digits are left here, so the sum cannot overflow: "10" gives 1 * 10 + 0.
    const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
    if (value < 1 || value > 10) return std::nullopt;
    return PracticeType{static_cast<std::uint8_t>(value)};
}

// Never reports a failure: a document that is not an object gives a phase with only `document`
// set, and a non-numeric order leaves the field's default.
ProgrammePhase build_programme_phase(const core::Json& document) {
    ProgrammePhase phase;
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

// The span points into phase.document, so it is valid only while the phase lives and its document
// is unchanged. Missing items and items that are not an array both give an empty span.
std::span<const core::Json> phase_items(const ProgrammePhase& phase) {
    if (!phase.document.is_object()) return {};
    const auto items = phase.document.find("items");
    if (items == phase.document.end() || !items->is_array()) return {};
    return std::span<const core::Json>(items->get_ref<const core::Json::array_t&>());
}

// Free practice types pass through as parsed. "quali" counts only if at least one item has a
// version 2 measure of kind "qualifying", so a "quali" phase with no items gives none.
std::optional<PracticeType> phase_practice_type(const ProgrammePhase& phase) {
    if (!phase.session_type) return std::nullopt;
    const auto type = parse_practice_type(*phase.session_type);
    if (!type || *type != kQualifying) return type;
    const auto items = phase_items(phase);
    const bool qualifying = std::any_of(items.begin(), items.end(), is_v2_qualifying_item);
    return qualifying ? type : std::nullopt;
}

}  // namespace zv::sync
