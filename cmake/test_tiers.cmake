# Test tiers as CTest labels, so that `ctest -L unit` runs the fast tier alone:
#   unit         in memory only
#   integration  real files, processes, SQLite, DuckDB, sockets
#   e2e          the real executable
#   gui          windows on a display of their own (Xvfb)
#
# zv_discover_tests(<target> [TIER <tier>] [UNIT suite...] [INTEGRATION suite...] [E2E suite...] [GUI suite...]
#                   [STARTS_SIMULATOR_NAMES suite...] [OWNS_SIMULATOR_NAMES suite...])
#
# Registers one CTest test per GoogleTest test suite of <target> (the first name
# of TEST/TEST_F), named "<module>:<suite>" and run as one process with
# --gtest_filter=<suite>.*: a process start of a sanitized test binary costs
# more than most tests, so starting one per test doubled the test run. Suites
# listed under a tier get that label, every other suite gets TIER (unit when not
# given). The suites are read from the binary when CTest runs, after each build.
#
# A process running under a simulator's executable name is seen by every
# process scan of the machine. Suites that start one (STARTS_SIMULATOR_NAMES)
# run beside each other, but never beside a suite that asserts which ones run
# (OWNS_SIMULATOR_NAMES): a CTest resource, "simulator_names", that the former
# take one slot of and the latter all of (tests/ctest_resources.json, named by
# the test presets).
set(ZV_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake")

function(zv_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIER" "UNIT;INTEGRATION;E2E;GUI;STARTS_SIMULATOR_NAMES;OWNS_SIMULATOR_NAMES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_discover_tests: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TIER)
    set(ARG_TIER unit)
  endif()
  string(TOUPPER "${ARG_TIER}" default_tier)
  if(NOT default_tier MATCHES "^(UNIT|INTEGRATION|E2E|GUI)$")
    message(FATAL_ERROR "zv_discover_tests: unknown tier ${ARG_TIER}")
  endif()

  # Tier of each listed suite, as "suite=label" entries; the rest take the default.
  set(tiers "")
  foreach(tier IN ITEMS UNIT INTEGRATION E2E GUI)
    string(TOLOWER "${tier}" label)
    foreach(suite IN LISTS ARG_${tier})
      list(APPEND tiers "${suite}=${label}")
    endforeach()
  endforeach()
  string(TOLOWER "${default_tier}" default_label)
  string(REGEX REPLACE "^zv_" "" module "${target}")
  string(REGEX REPLACE "_tests$" "" module "${module}")

  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ZV_SUITES_BINARY [==[$<TARGET_FILE:${target}>]==])
set(ZV_SUITES_MODULE [==[${module}]==])
set(ZV_SUITES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ZV_SUITES_OUTPUT [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(ZV_SUITES_TIERS [==[${tiers}]==])
set(ZV_SUITES_DEFAULT_TIER [==[${default_label}]==])
set(ZV_SUITES_STARTING_SIMULATOR_NAMES [==[${ARG_STARTS_SIMULATOR_NAMES}]==])
set(ZV_SUITES_OWNING_SIMULATOR_NAMES [==[${ARG_OWNS_SIMULATOR_NAMES}]==])
set(ZV_SUITES_SETTINGS [==[${include_file}]==])
include([==[${ZV_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
