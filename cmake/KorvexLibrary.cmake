# korvex_library(name DEPS ...): a static library from every .cpp under src/<name>/
# (recursively), headers beside sources, includes rooted at src/.
function(korvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE korvex_warnings)
endfunction()

# korvex_test(library DEPS ...): one GoogleTest executable <library>_tests from
# every .cpp under tests/cpp/<library>/.
function(korvex_test library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${library}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${library}_tests ${sources})
  target_include_directories(${library}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${library}_tests PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main korvex_warnings)
  gtest_discover_tests(${library}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
