/*
 * Builds the catalogue of a car's tyre compounds, keyed by a digest of the car key and the list.
 * The catalogue is made after every input has passed its check, and its key is taken from the
 * trimmed car key, so white space around that does not change the digest.
 */
#include "sim_controls/tyre_compounds.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <utility>

namespace zv::sim_controls {

std::string tyre_compound_catalogue_key(std::string_view car_key, const std::vector<TyreCompound>& compounds) {
    // Written by hand, not through a JSON value: the digest is over these
    // exact bytes, so key order and escaping are fixed here.
    std::string text = "[";
    core::append_json_string(text, car_key);
    text += ",[";
    // List order counts: the same compounds in another order give another key. Car "a" with
    // compound 0 "Soft" is hashed as ["a",[{"index":0,"name":"Soft"}]].
    for (std::size_t i = 0; i < compounds.size(); ++i) {
        if (i > 0) text += ',';
        text += "{\"index\":";
        text += std::to_string(compounds[i].index);
        text += ",\"name\":";
        core::append_json_string(text, compounds[i].name);
        text += '}';
    }
    text += "]]";
    return core::sha256_hex(text);
}

std::optional<TyreCompoundCatalogue> tyre_compound_catalogue(std::optional<std::vector<TyreCompound>> compounds,
                                                             std::optional<std::string_view> car_key,
                                                             std::optional<std::uint8_t> current_index) {
    if (!compounds || !car_key) return std::nullopt;
    const std::string_view key = core::trim_white_space(*car_key);
    if (key.empty()) return std::nullopt;
    if (!current_index) return std::nullopt;
    const bool fitted = std::ranges::any_of(*compounds, [&](const TyreCompound& c) { return c.index == *current_index; });
    if (!fitted) return std::nullopt;
    // The key must be computed before the list is moved into the result.
    std::string catalogue_key = tyre_compound_catalogue_key(key, *compounds);
    return TyreCompoundCatalogue{std::move(catalogue_key), *current_index, std::move(*compounds)};
}

}  // namespace zv::sim_controls
