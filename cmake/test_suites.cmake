# Run by CTest (through the include file zv_discover_tests writes): lists the
# binary's test suites and adds one test per suite. The list is rebuilt only
# when the binary is newer than it (or the settings below).
if(NOT EXISTS "${ZV_SUITES_BINARY}")
  add_test("${ZV_SUITES_MODULE}:NOT_BUILT" "${ZV_SUITES_MODULE}:NOT_BUILT")
  return()
endif()

# Also when the suites' settings or this script changed since the list was made.
if(NOT EXISTS "${ZV_SUITES_OUTPUT}" OR "${ZV_SUITES_BINARY}" IS_NEWER_THAN "${ZV_SUITES_OUTPUT}" OR
   "${ZV_SUITES_SETTINGS}" IS_NEWER_THAN "${ZV_SUITES_OUTPUT}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${ZV_SUITES_OUTPUT}")
  execute_process(
    COMMAND "${ZV_SUITES_BINARY}" --gtest_list_tests
    WORKING_DIRECTORY "${ZV_SUITES_WORKDIR}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_result
    TIMEOUT 120)
  if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${ZV_SUITES_BINARY} (${listing_result}):\n${listing}\n${listing_errors}")
  endif()

  set(tier_of_suite "${ZV_SUITES_TIERS}")
  set(script "")
  string(REPLACE "\n" ";" lines "${listing}")
  # A suite is added at its first test that runs: one whose tests are all
  # DISABLED_ (a child process's body, say) would only start an empty run.
  set(pending "")
  foreach(line IN LISTS lines)
    # Suite lines end with a dot (typed suites add "  # TypeParam = ..."); test lines are indented.
    if(line MATCHES "^([^ #]+)\\.(  #.*)?$")
      set(pending "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(pending STREQUAL "" OR NOT line MATCHES "^  [^ ]" OR line MATCHES "^  DISABLED_")
      continue()
    endif()
    set(suite "${pending}")
    set(pending "")
    set(label "${ZV_SUITES_DEFAULT_TIER}")
    # A parameterized suite "Prefix/Suite" takes the tier of "Suite".
    string(REGEX REPLACE "^.*/" "" base "${suite}")
    string(REGEX REPLACE "/[0-9]+$" "" base "${base}")
    foreach(entry IN LISTS tier_of_suite)
      string(REPLACE "=" ";" pair "${entry}")
      list(GET pair 0 listed)
      if(listed STREQUAL suite OR listed STREQUAL base)
        list(GET pair 1 label)
      endif()
    endforeach()
    set(name "${ZV_SUITES_MODULE}:${suite}")
    # Without timings of an earlier run CTest starts the costliest tests first:
    # the slow tiers go ahead so that short suites fill the end of the run.
    set(environment "")
    if(label STREQUAL "e2e" OR label STREQUAL "gui")
      set(cost 100)
    elseif(label STREQUAL "integration")
      set(cost 10)
    else()
      set(cost 1)
    endif()
    # The toolkit keeps its caches until the process ends: the leak check would
    # report them, not ours, in a suite that opens windows in its own process.
    if(label STREQUAL "gui")
      set(environment "ENVIRONMENT ASAN_OPTIONS=detect_leaks=0")
    endif()
    # The slots of tests/ctest_resources.json: one for a suite that starts a
    # process under a simulator's name, all of them for one that must see no other.
    # (list(FIND), not IN_LIST: CTest reads this file under the old policies.)
    set(resources "")
    list(FIND ZV_SUITES_OWNING_SIMULATOR_NAMES "${suite}" owning)
    list(FIND ZV_SUITES_STARTING_SIMULATOR_NAMES "${suite}" starting)
    if(NOT owning EQUAL -1)
      set(resources "RESOURCE_GROUPS simulator_names:64")
    elseif(NOT starting EQUAL -1)
      set(resources "RESOURCE_GROUPS simulator_names:1")
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${ZV_SUITES_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${label} COST ${cost} ${environment} ${resources} WORKING_DIRECTORY [==[${ZV_SUITES_WORKDIR}]==])\n")
  endforeach()
  file(WRITE "${ZV_SUITES_OUTPUT}" "${script}")
endif()

include("${ZV_SUITES_OUTPUT}")
