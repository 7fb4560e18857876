# Test tiers as CTest labels, so that `ctest -L unit` runs the fast tier alone:
#   unit         in memory only
#   integration  real files, processes, SQLite, DuckDB, sockets
#   e2e          the real executable
#
# zv_discover_tests(<target> [TIER <tier>] [UNIT suite...] [INTEGRATION suite...] [E2E suite...])
#
# Discovers the GoogleTest tests of <target> (at test time) and labels them by
# their test suite (the first name of TEST/TEST_F): suites listed under a tier
# get that label, every other suite gets TIER (unit when not given). One binary
# per module stays one binary; only its test list is read once per tier.
function(zv_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIER" "UNIT;INTEGRATION;E2E")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_discover_tests: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TIER)
    set(ARG_TIER unit)
  endif()
  string(TOUPPER "${ARG_TIER}" default_tier)
  if(NOT default_tier MATCHES "^(UNIT|INTEGRATION|E2E)$")
    message(FATAL_ERROR "zv_discover_tests: unknown tier ${ARG_TIER}")
  endif()

  set(elsewhere "")
  foreach(tier IN ITEMS UNIT INTEGRATION E2E)
    if(tier STREQUAL default_tier OR NOT ARG_${tier})
      continue()
    endif()
    list(TRANSFORM ARG_${tier} APPEND ".*" OUTPUT_VARIABLE patterns)
    list(JOIN patterns ":" filter)
    string(TOLOWER "${tier}" label)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" PROPERTIES LABELS ${label})
    list(APPEND elsewhere ${patterns})
  endforeach()

  string(TOLOWER "${default_tier}" label)
  if(elsewhere)
    list(JOIN elsewhere ":" excluded)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${excluded}" PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  endif()
endfunction()
