#pragma once

// The identity of a car's tyre compound list. A request that names a compound
// by index carries the catalogue key, so an index is never applied to another
// car's list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sim_controls {

struct TyreCompound {
    std::uint8_t index = 0;  // the simulator's compound number
    std::string name;

    friend bool operator==(const TyreCompound&, const TyreCompound&) = default;
};

struct TyreCompoundCatalogue {
    std::string catalogue_key;  // 64 lower-case hex digits
    std::uint8_t current_index = 0;
    std::vector<TyreCompound> compounds;
};

// The key of a car and its compound list: SHA-256 of the compact JSON text
// [car_key,[{"index":i,"name":n},...]], car key as given.
std::string tyre_compound_catalogue_key(std::string_view car_key, const std::vector<TyreCompound>& compounds);

// `car_key` absent when the frame's car is unknown; `current_index` absent
// when the frame marks the fitted compound as unavailable. No result when the
// list is absent, the car key is unknown or blank, the index is unavailable
// or does not occur in the list. The list is moved into the result or dropped.
std::optional<TyreCompoundCatalogue> tyre_compound_catalogue(std::optional<std::vector<TyreCompound>> compounds,
                                                             std::optional<std::string_view> car_key,
                                                             std::optional<std::uint8_t> current_index);

}  // namespace zv::sim_controls
