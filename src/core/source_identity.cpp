/*
 * Checks, joins and compares the ids of car, track and layout. parse_lmu_combo() lets an id
 * through only if is_valid_identity_text() accepts it, whereas format_three_part_key() joins its
 * parts unchecked.
 */
#include "core/source_identity.hpp"

namespace zv::core {

bool is_valid_identity_text(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    for (char c : text) {
        // Bytes from 0x80 up fail whether char is signed (below '!') or unsigned (above '~').
        if (c < '!' || c > '~' || c == '#') return false;
    }
    return true;
}

std::string format_three_part_key(const SourceIdentityParts& parts) {
    constexpr char kSeparator = '\x1f';
    std::string key = parts.car_id.value_or("");
    // Both separators are written even for absent parts, so a missing track and a missing layout
    // give different keys.
    key += kSeparator;
    key += parts.track_id.value_or("");
    key += kSeparator;
    key += parts.layout_id.value_or("");
    return key;
}

std::optional<SourceIdentityParts> parse_lmu_combo(const Json& combo) {
    if (!combo.is_object()) return std::nullopt;
    auto sim = combo.find("sim");
    if (sim == combo.end() || !sim->is_string() || sim->get_ref<const std::string&>() != "lmu") return std::nullopt;
    SourceIdentityParts parts;
    for (auto [key, slot] : {std::pair{"carId", &parts.car_id}, std::pair{"trackId", &parts.track_id},
                             std::pair{"layoutId", &parts.layout_id}}) {
        auto value = combo.find(key);
        if (value == combo.end() || !value->is_string()) return std::nullopt;
        const auto& text = value->get_ref<const std::string&>();
        // One bad id rejects the whole combo; the parts filled so far are dropped.
        if (!is_valid_identity_text(text)) return std::nullopt;
        *slot = text;
    }
    return parts;
}

namespace {

// The first part of an id made of exactly three slash-separated parts
// without '#'; none otherwise.
std::optional<std::string_view> lmu_car_id_head(std::string_view id) {
    if (id.find('#') != std::string_view::npos) return std::nullopt;
    const auto first = id.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = id.find('/', first + 1);
    // Exactly two slashes are required: "a/b/c" gives "a", while "a/b" and "a/b/c/d" give none.
    if (second == std::string_view::npos || id.find('/', second + 1) != std::string_view::npos) return std::nullopt;
    return id.substr(0, first);
}

}  // namespace

bool canonical_ids_match(std::string_view sim, std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (sim != "lmu") return false;
    const auto head_a = lmu_car_id_head(a);
    const auto head_b = lmu_car_id_head(b);
    // Two ids without a head never match here, since both must be present: "x/1/2" matches
    // "x/3/4", but "x" does not match "x/3/4".
    return head_a && head_b && *head_a == *head_b;
}

}  // namespace zv::core
