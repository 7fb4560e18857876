#pragma once

// The car, track and layout identity under which a session's programme
// results are filed in the cloud, and the Le Mans Ultimate identity that a
// programme run's combo carries. Shared by storage, the sync engine and the
// live kernel, so it sits below all of them.

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

struct SourceIdentityParts {
    std::optional<std::string> car_id;
    std::optional<std::string> track_id;
    std::optional<std::string> layout_id;

    friend bool operator==(const SourceIdentityParts&, const SourceIdentityParts&) = default;
};

// 1 to 256 characters, each printable ASCII from '!' to '~', none of them '#'
// ('#' separates keys on the backend side).
bool is_valid_identity_text(std::string_view text);

// Car id, U+001F, track id, U+001F, layout id; an absent part is empty.
std::string format_three_part_key(const SourceIdentityParts& parts);

// The three ids of a combo value {"sim":"lmu","carId","trackId","layoutId"}
// when all are valid identity texts; none otherwise (an iRacing combo too).
std::optional<SourceIdentityParts> parse_lmu_combo(const Json& combo);

// Whether two canonical car ids of the simulator named `sim` ("iracing",
// "lmu") name the same car: byte-equal, or for Le Mans Ultimate two ids of
// three slash-separated parts without '#' whose first parts are equal (the
// later parts name the livery and entry, not the car).
bool canonical_ids_match(std::string_view sim, std::string_view a, std::string_view b);

}  // namespace zv::core
