# DuckDB, which reads Le Mans Ultimate telemetry files. scripts/bootstrap lays
# out the pinned library and its matching header in .deps/duckdb; the build
# never fetches anything. The library is found there at run time through an
# rpath.
include_guard(GLOBAL)

set(ZV_DUCKDB_VERSION "1.4.4")
set(ZV_DUCKDB_ROOT "${PROJECT_SOURCE_DIR}/.deps/duckdb")

if(NOT EXISTS "${ZV_DUCKDB_ROOT}/include/duckdb.h" OR NOT EXISTS "${ZV_DUCKDB_ROOT}/lib/libduckdb.so")
  message(FATAL_ERROR
    "DuckDB ${ZV_DUCKDB_VERSION} was not found in ${ZV_DUCKDB_ROOT} "
    "(expected include/duckdb.h and lib/libduckdb.so). Run scripts/bootstrap to fetch it.")
endif()
file(READ "${ZV_DUCKDB_ROOT}/VERSION" _zv_duckdb_laid_out)
string(STRIP "${_zv_duckdb_laid_out}" _zv_duckdb_laid_out)
if(NOT _zv_duckdb_laid_out STREQUAL ZV_DUCKDB_VERSION)
  message(FATAL_ERROR
    "${ZV_DUCKDB_ROOT} holds DuckDB '${_zv_duckdb_laid_out}', this tree pins ${ZV_DUCKDB_VERSION}. "
    "Run scripts/bootstrap to replace it.")
endif()

add_library(duckdb::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb::duckdb PROPERTIES
  IMPORTED_LOCATION "${ZV_DUCKDB_ROOT}/lib/libduckdb.so"
  IMPORTED_SONAME "libduckdb.so"
  INTERFACE_INCLUDE_DIRECTORIES "${ZV_DUCKDB_ROOT}/include"
  # Only the stable part of the C API.
  INTERFACE_COMPILE_DEFINITIONS "DUCKDB_API_NO_DEPRECATED;ZV_DUCKDB_VERSION=\"v${ZV_DUCKDB_VERSION}\""
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${ZV_DUCKDB_ROOT}/lib")
