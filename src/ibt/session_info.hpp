#pragma once

// The facts of a session taken from the session-info text of an .ibt file,
// read with small line scanners rather than as YAML. Nothing here fails: a
// missing or unreadable value is absent or takes its default.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/session_facts.hpp"

namespace zv::ibt {

// Session type text by session number, from the "Sessions:" list.
using SessionTypes = std::map<std::int32_t, std::string>;

struct SessionInfoFacts {
    files::SessionFacts facts;
    SessionTypes session_types;
    // Sector start fractions of the session description, in sector order.
    std::vector<float> sector_starts;
};

// The facts, the session types and the sector layout of one text.
SessionInfoFacts read_session_info_facts(std::string_view text);

// The value of the first line whose trimmed form is the key directly followed
// by a colon and whose trimmed rest is not empty; the first match in the whole
// text wins, whatever section it lies in.
std::optional<std::string> find_session_value(std::string_view text, std::string_view key);
// "5.1 km", "3.2 mi" (× 1.60934) or a bare number, in kilometres.
std::optional<float> parse_track_length_km(std::string_view text);
std::string session_type_or_practice(std::optional<std::string> type);
// The fallback when the map is empty, the map's text for the number when
// present, "Practice" otherwise.
std::string session_type_for_num(const SessionTypes& types, std::int32_t session_num, std::string_view fallback);
// A switch line of the simulator's app.ini: "0" false, "1" true, else absent;
// anything from the first ";" on is a comment.
std::optional<bool> parse_ini_switch(std::string_view text);

SessionTypes session_types_by_number(std::string_view text);

}  // namespace zv::ibt
