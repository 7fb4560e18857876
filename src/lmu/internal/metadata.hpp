#pragma once

// The session facts of a Le Mans Ultimate file: the allowed keys of its
// `metadata` table, whether a table exists, and the session header built from
// them with its defaults.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lmu/internal/engine.hpp"
#include "lmu/internal/parse_error.hpp"
#include "files/session_facts.hpp"

namespace zv::lmu {

// The value of one allowed key; absent for any other key (no query is made),
// for no row, NULL, the empty text, or a failing query.
std::optional<std::string> read_lmu_metadata_value(engine::Connection& connection, std::string_view key);

// Whether a base table of that name exists; an engine failure is DuckDb
// "{table}: {message}".
std::expected<bool, LmuParseError> lmu_table_exists(engine::Connection& connection, std::string_view table);

// "practice", "test", "qualify", "race" or "warmup" from the game's session
// type text; anything unrecognised is practice.
std::string lmu_session_type(std::string_view text);

// Track, car, class, layout and session type from the metadata, with the
// source file's name standing in for a missing track name. The track length
// and temperatures are set later from the channels.
files::SessionFacts read_lmu_session_header(engine::Connection& connection,
                                             const std::filesystem::path& source_path);

}  // namespace zv::lmu
