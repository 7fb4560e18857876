# The speech recogniser (whisper.cpp with ggml, CPU only) and the WebRTC voice
# activity detector, built from the sources scripts/bootstrap lays out in
# .deps; the build never fetches anything. Only what zv_voice links is built:
# the subproject is added EXCLUDE_FROM_ALL, so its examples, tests, server and
# second model library never enter the graph.
include_guard(GLOBAL)

set(ZV_WHISPER_VERSION "1.9.1")
set(ZV_WHISPER_ROOT "${PROJECT_SOURCE_DIR}/.deps/whisper.cpp")
set(ZV_WEBRTC_VAD_VERSION "node-vad-1.1.4")
set(ZV_WEBRTC_VAD_ROOT "${PROJECT_SOURCE_DIR}/.deps/webrtc_vad")

function(_zv_require_laid_out root version what probe)
  if(NOT EXISTS "${root}/${probe}" OR NOT EXISTS "${root}/VERSION")
    message(FATAL_ERROR "${what} ${version} was not found in ${root}. Run scripts/bootstrap to fetch it.")
  endif()
  file(READ "${root}/VERSION" laid_out)
  string(STRIP "${laid_out}" laid_out)
  if(NOT laid_out STREQUAL version)
    message(FATAL_ERROR "${root} holds ${what} '${laid_out}', this tree pins ${version}. "
      "Run scripts/bootstrap to replace it.")
  endif()
endfunction()
_zv_require_laid_out("${ZV_WHISPER_ROOT}" "${ZV_WHISPER_VERSION}" "whisper.cpp" "include/whisper.h")
_zv_require_laid_out("${ZV_WEBRTC_VAD_ROOT}" "${ZV_WEBRTC_VAD_VERSION}" "The WebRTC voice activity detector"
  "include/webrtc_vad.h")

# The optimisation level of the recogniser's own code, whatever the build
# type: -O1 runs an utterance within a few per cent of -O2 and builds in two
# thirds of its time (docs/performance.md has the figures).
set(ZV_SPEECH_OPTIMIZE "-O1" CACHE STRING "Optimisation flag of whisper.cpp, ggml and the voice activity detector")
# Their own code keeps AddressSanitizer in a sanitized build, not UBSan: the
# detector's fixed-point code shifts negative values by design, and the
# sanitized build stops at the first report.
set(_zv_speech_options ${ZV_SPEECH_OPTIMIZE} -w -fno-sanitize=undefined)

# Static, CPU only, portable x86-64 with AVX2/FMA/F16C (no -march=native, so
# the library does not depend on the machine that built it), ggml's own thread
# pool instead of OpenMP, none of the optional kernels.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)  # the options below are plain variables
set(BUILD_SHARED_LIBS OFF)
foreach(option IN ITEMS WHISPER_BUILD_TESTS WHISPER_BUILD_EXAMPLES WHISPER_BUILD_SERVER WHISPER_ALL_WARNINGS
                      WHISPER_CURL WHISPER_SDL2 GGML_NATIVE GGML_OPENMP GGML_LLAMAFILE GGML_CPU_REPACK
                      GGML_BACKEND_DL GGML_CPU_ALL_VARIANTS GGML_BLAS
                      GGML_CCACHE)  # the project's own compiler launcher is set already
  set(${option} OFF CACHE BOOL "" FORCE)
endforeach()
add_subdirectory("${ZV_WHISPER_ROOT}" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
foreach(target IN ITEMS whisper ggml ggml-base ggml-cpu)
  target_compile_options(${target} PRIVATE ${_zv_speech_options})
endforeach()
# ggml compiles some kernels whatever the options say; these serve what the
# recogniser never asks for: weight repacking of quantised types (off above),
# AMX and high-bandwidth memory, training (ggml-opt) and the GGUF file format.
foreach(target IN ITEMS ggml-base ggml-cpu)
  get_target_property(_zv_sources ${target} SOURCES)
  list(FILTER _zv_sources EXCLUDE REGEX "(^|/)(repack|amx|mmq|hbm|gguf|ggml-opt)\\.(c|cpp)$")
  set_target_properties(${target} PROPERTIES SOURCES "${_zv_sources}")
endforeach()

# The detector: the twelve files its 16 kHz path reaches.
add_library(zv_webrtc_vad STATIC
  "${ZV_WEBRTC_VAD_ROOT}/vad/webrtc_vad.c"
  "${ZV_WEBRTC_VAD_ROOT}/vad/vad_core.c"
  "${ZV_WEBRTC_VAD_ROOT}/vad/vad_filterbank.c"
  "${ZV_WEBRTC_VAD_ROOT}/vad/vad_gmm.c"
  "${ZV_WEBRTC_VAD_ROOT}/vad/vad_sp.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/spl_init.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/spl_core.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/spl_sqrt.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/min_max_operations.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/resample_48khz.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/resample_by_2_internal.c"
  "${ZV_WEBRTC_VAD_ROOT}/spl/resample_fractional.c")
target_include_directories(zv_webrtc_vad SYSTEM PUBLIC "${ZV_WEBRTC_VAD_ROOT}/include")
target_include_directories(zv_webrtc_vad PRIVATE "${ZV_WEBRTC_VAD_ROOT}/spl/include")
target_compile_options(zv_webrtc_vad PRIVATE ${_zv_speech_options})
set_target_properties(zv_webrtc_vad PROPERTIES UNITY_BUILD OFF)
