# korvex_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): a static
# library from the listed sources (paths relative to the calling folder),
# includes rooted at src/. DEPS are what the library's public headers need;
# PRIVATE_DEPS only its sources. Headers a library keeps to itself sit in an
# internal/ folder beside the sources that use them.
function(korvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "korvex_library(${name}): no SOURCES listed")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} korvex_warnings)
endfunction()

# korvex_test(library SOURCES ... [DEPS ...]): one GoogleTest executable
# <library>_tests, called from tests/cpp/<library>/ with the files there;
# includes rooted at tests/cpp come with korvex_test_support.
function(korvex_test library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${library}_tests ${ARG_SOURCES})
  target_link_libraries(${library}_tests PRIVATE ${library} ${ARG_DEPS} korvex_test_support GTest::gmock GTest::gtest_main korvex_warnings)
  gtest_discover_tests(${library}_tests TEST_PREFIX "${library}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
