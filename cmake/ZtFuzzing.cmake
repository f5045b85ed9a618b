# libFuzzer targets (clang only). With ZT_BUILD_FUZZERS every library is built with coverage
# instrumentation and AddressSanitizer and UndefinedBehaviorSanitizer; each target becomes a CTest
# test (label "fuzz") that runs it for ZT_FUZZ_SECONDS over its seed corpus and fails on any
# finding (a crash, a sanitizer report, a leak, an input slower than ZT_FUZZ_INPUT_TIMEOUT).

set(ZT_FUZZ_SECONDS 60 CACHE STRING "How long each fuzzer runs as a test")
set(ZT_FUZZ_INPUT_TIMEOUT 30 CACHE STRING "Seconds one input may take before it counts as a finding")

if(ZT_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZT_BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # The instrumentation keeps clang from vectorising the kernels' simd loops; saying so for each
  # loop is no finding.
  add_compile_options(-Wno-pass-failed)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(zt_fuzzers)
endif()

# zt_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A fuzzer defining LLVMFuzzerTestOneInput; its seed inputs live in fuzz/corpus/<name>/ (small
# files kept in the repository). Inputs it discovers and anything it finds stay in the build
# folder (<build>/fuzz/<name>_runs/corpus and .../findings).
function(zt_add_fuzzer name)
  if(NOT ZT_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zt_fuzzers ${name})
  add_test(NAME fuzz_${name}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}>
                   -DSEEDS=${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}_runs -DSECONDS=${ZT_FUZZ_SECONDS}
                   -DINPUT_TIMEOUT=${ZT_FUZZ_INPUT_TIMEOUT}
                   -P ${PROJECT_SOURCE_DIR}/cmake/ZtRunFuzzer.cmake)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 0)
endfunction()
