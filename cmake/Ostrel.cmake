# Project-wide build helpers.

# Compile options of the project's own code. Boost 1.74's Asio misses
# <utility> under C++20 with g++ 12, hence the forced include.
function(ostrel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -include utility)
endfunction()

# ostrel_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its include/ folder public.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  ostrel_defaults(${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# ostrel_test(name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable; its tests are discovered when ctest runs, so the
# build does not have to start every test binary.
function(ostrel_test name)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ostrel_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel-testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
