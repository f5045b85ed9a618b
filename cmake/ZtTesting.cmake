include(GoogleTest)

find_package(GTest REQUIRED)

if(NOT TARGET zt_test_main)
  add_library(zt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  # The test helpers cross between paths and UTF-8 text as the program does.
  target_link_libraries(zt_test_main PUBLIC GTest::gtest transcriber_core)
  if(WIN32)
    # windows.h without the old winsock.h, so the socket tests' winsock2.h may come in any order.
    target_compile_definitions(zt_test_main PUBLIC WIN32_LEAN_AND_MEAN)
  endif()
endif()

# zt_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test executable per source folder; every test case becomes a CTest test.
function(zt_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(properties TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock zt_test_main)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine a whole executable is one test: starting Wine per test case costs seconds. It is
    # started through a script that tries once more when Wine could not start the program at all.
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
                                  ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  # Parameterised cases are named by their suites' name generators; CMake's "pretty" names would
  # append the printed parameter instead, which for a struct is a dump of its bytes.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${properties})
endfunction()
