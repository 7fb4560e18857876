# Unity builds: the files of a module are compiled a few at a time as one
# unit, so the headers they share (the standard library, Asio, JSON, spdlog)
# are parsed once per batch instead of once per file. At -O0 every inline
# function a batch uses is also compiled once per batch, so the fewer batches a
# module has, the less the CI configuration compiles: batches of 72 put every
# module of today in one unit. A
# module opts in with
#   zv_unity_build(<target>)
# Its files must then not define the same name twice in their anonymous
# namespaces (core::log::logger<"target">() serves the per-file loggers).
include_guard(GLOBAL)

option(ZV_UNITY_BUILD "Compile the modules that opt in as unity batches" ON)
set(ZV_UNITY_BATCH_SIZE 72 CACHE STRING "Source files per unity batch")

function(zv_unity_build target)
  if(ZV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH_SIZE})
    # g++ takes every included .cpp for a header and reports its classes that
    # use anonymous-namespace types (coroutine frames too) as an ODR risk;
    # inside one unity unit there is no second copy to clash with.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
