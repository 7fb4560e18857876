#pragma once

// The time span of a stored session (alias "s") in whole milliseconds of the
// Julian day: start from `started_at`; end from `ended_at`, or while that is
// NULL the start plus the summed lap times (official where known). Integer
// milliseconds keep comparisons exact at a window's edges, where days as
// floats round either way; times written with any UTC offset compare as the
// instants they name.

// String-literal macros, so that statements stay compile-time constants.
#define ZV_JULIAN_MS(expr) "CAST(round(julianday(" expr ") * 86400000.0) AS INTEGER)"

#define ZV_SESSION_START_MS ZV_JULIAN_MS("s.started_at")

#define ZV_SESSION_END_MS                                                                              \
    "(CASE WHEN s.ended_at IS NULL THEN " ZV_SESSION_START_MS                                          \
    " + COALESCE((SELECT SUM(COALESCE(l.official_lap_time_ms, l.lap_time_ms)) FROM laps l "             \
    "WHERE l.session_id = s.id), 0) ELSE " ZV_JULIAN_MS("s.ended_at") " END)"

// Ten minutes: how far a programme's time may reach past a session's end (a
// result) or before its start (an activation).
#define ZV_PROGRAMME_MODEL_WINDOW_SLACK_MS "600000"
