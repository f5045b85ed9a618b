# cmake -DNM=<nm> -DOBJECT=<level copies' object> -DLEVEL=<avx2|avx512> -P level_symbols.cmake
#
# A level's copies of the vectorised loops are compiled with wider instructions than the rest of
# the program. Any inline function they share with other files by name is emitted in both and the
# linker keeps one of them for every caller: the AVX-512 one, chosen for a baseline caller, stops
# the program on an older processor. So the object may define nothing outside its level's own
# namespace except names local to it. Clang's exception glue (a pointer to the personality routine
# and a helper that only calls std::terminate) uses no vector instructions and may stay shared.
execute_process(COMMAND "${NM}" --defined-only -C "${OBJECT}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(own 0)
set(foreign "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>": upper-case types other than U are visible to other files.
  if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT type MATCHES "^[A-TV-Z]$" AND NOT type STREQUAL "u")
    continue()
  endif()
  if(name MATCHES "::vector_${LEVEL}::")
    math(EXPR own "${own} + 1")
  elseif(NOT name MATCHES "^(DW\\.ref\\.__gxx_personality_v0|__clang_call_terminate)$")
    string(APPEND foreign "\n  ${type} ${name}")
  endif()
endforeach()
if(NOT foreign STREQUAL "")
  message(FATAL_ERROR "${OBJECT} defines names shared with other files:${foreign}")
endif()
if(own EQUAL 0)
  message(FATAL_ERROR "${OBJECT} defines none of the ${LEVEL} copies")
endif()
message(STATUS "${own} symbols, all in vector_${LEVEL}")
