# Project-wide build helpers.

# Compile options of the project's own code. Boost 1.74's Asio misses
# <utility> under C++20 with g++ 12, hence the forced include. With g++, the
# compiler the tree is kept free of warnings for, a warning of the project's
# own code fails the build; third-party headers come in as system headers
# (imported targets, SYSTEM folders), whose warnings the compiler keeps quiet.
function(ostrel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -include utility)
  if(OSTREL_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ostrel_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INTERNALS])
# A static library with its include/ folder public. Headers other modules
# have no business with stay in src/; with INTERNALS the module's own tests,
# benchmarks and fuzz targets reach them through the target <name>-internals.
function(ostrel_library name)
  cmake_parse_arguments(ARG "INTERNALS" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  ostrel_defaults(${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(ARG_INTERNALS)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    add_library(${name}-internals INTERFACE)
    target_include_directories(${name}-internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name}-internals INTERFACE ${name} ${ARG_PRIVATE_LIBS})
  endif()
endfunction()

# The run-time options of a sanitizer build, for every test and for every
# program a test starts (it inherits the environment): ctest reads the
# generated file before it runs the tests. The reports go to files in
# <build>/sanitizer-reports, because the stderr of a program that a test
# starts ends in the test's temporary folder or in /dev/null; scripts/test.sh
# fails a stage that left a report there and prints it.
if(OSTREL_BUILD_TESTS AND OSTREL_SANITIZE)
  set(reports ${CMAKE_BINARY_DIR}/sanitizer-reports)
  set(supp ${PROJECT_SOURCE_DIR}/core/tests)
  if(OSTREL_SANITIZE STREQUAL "thread")
    set(options
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${supp}/tsan.supp log_path=${reports}/tsan")
  else()
    set(options
      "ASAN_OPTIONS=check_initialization_order=1 detect_stack_use_after_return=1 log_path=${reports}/asan"
      "UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1 log_path=${reports}/ubsan"
      "LSAN_OPTIONS=suppressions=${supp}/lsan.supp log_path=${reports}/lsan")
  endif()
  set(script "file(MAKE_DIRECTORY [==[${reports}]==])\n")
  foreach(option IN LISTS options)
    string(REGEX MATCH "^[A-Z]+_OPTIONS" name "${option}")
    string(LENGTH "${name}=" skip)
    string(SUBSTRING "${option}" ${skip} -1 value)
    string(APPEND script "set(ENV{${name}} [==[${value}]==])\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/SanitizerOptions.cmake "${script}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
    TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/SanitizerOptions.cmake)
endif()

# The tests that the ThreadSanitizer build runs (label "tsan"): built
# together by the target ostrel-tsan-tests.
if(OSTREL_BUILD_TESTS AND NOT TARGET ostrel-tsan-tests)
  add_custom_target(ostrel-tsan-tests)
endif()

# The unit suites whose code parses outside input or manages memory by hand,
# which the asan stage of scripts/test.sh builds (target ostrel-asan-tests)
# and runs (label "asan") under AddressSanitizer and UndefinedBehaviorSanitizer
# in every CI run: core (JSON bodies, project files) and its web layer, the
# Modbus codec and read planner, the OPC UA stack, the edge-data protocol,
# the streamer's upload, the script engine's natives, the grids and the
# records. A suite of such code joins the list here.
set(OSTREL_ASAN_SUITES
  core-tests web-tests driver-modbus-tests opcua-stack-tests edgedata-tests project-streamer-tests
  script-engine-tests tessal-webserver-grid-tests data-management-tests)
if(OSTREL_BUILD_TESTS AND NOT TARGET ostrel-asan-tests)
  add_custom_target(ostrel-asan-tests)
endif()

# ostrel_test(name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK lock] [PROGRAM] [SERIAL]
#             [BROWSER gtest-filter] [COST regex])
# A GoogleTest executable; its tests are discovered when ctest runs, so the
# build does not have to start every test binary. Tests that share a lock
# never run at the same time (for example, two that need one fixed port). The label "tsan" marks the
# tests of code reached from several threads, which the ThreadSanitizer
# build (OSTREL_SANITIZE=thread) runs. The tests of a PROGRAM target carry
# the label "program", and those its BROWSER filter (GoogleTest's
# --gtest_filter syntax) names drive a page in headless Chromium and carry
# the label "browser": a stage can leave either out (ctest -LE). The tests
# whose full names match the COST regex measure what their code costs in
# CPU time and carry the label "cost": the sanitizer stages leave them out,
# as instrumented code costs several times as much.
function(ostrel_test name)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PROGRAM;SERIAL" "RESOURCE_LOCK;BROWSER;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ostrel_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel-testing GTest::gmock GTest::gtest_main)
  # A test of the running program: its support, and the program (and the
  # example project's simulated device) built first.
  if(ARG_PROGRAM)
    target_link_libraries(${name} PRIVATE ostrel-testing-program)
    add_dependencies(${name} ostrel-iot example-modbus-simulator)
  endif()
  # The tests' properties are set by a script ctest reads after it has
  # discovered them: gtest_discover_tests flattens the values it passes on,
  # so that a second label, or a property after an empty label list, would
  # become a property name of its own and be lost.
  set(properties "")
  if(ARG_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==]")
  endif()
  # SERIAL: a test whose bound is a time the machine's other work could
  # stretch runs with no other test beside it.
  if(ARG_SERIAL)
    string(APPEND properties " RUN_SERIAL TRUE")
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_PROGRAM)
    list(APPEND labels program)
  endif()
  if(name IN_LIST OSTREL_ASAN_SUITES)
    list(APPEND labels asan)
    add_dependencies(ostrel-asan-tests ${name})
  endif()
  set(script "")
  if(ARG_BROWSER)
    # Discovered in two passes, so that only the page tests get the label.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_BROWSER}"
      TEST_LIST ${name}_BROWSER_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_BROWSER}"
      TEST_LIST ${name}_TESTS)
    string(APPEND script "foreach(test IN LISTS [==[${name}_BROWSER_TESTS]==])\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${labels};browser]==]${properties})\n"
      "endforeach()\n")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  endif()
  if(ARG_COST)
    string(APPEND script "foreach(test IN LISTS [==[${name}_TESTS]==])\n"
      "  set(labels [==[${labels}]==])\n"
      "  if(test MATCHES [==[${ARG_COST}]==])\n"
      "    list(APPEND labels cost)\n"
      "  endif()\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\"${properties})\n"
      "endforeach()\n")
  elseif(labels OR properties)
    string(APPEND script "foreach(test IN LISTS [==[${name}_TESTS]==])\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${labels}]==]${properties})\n"
      "endforeach()\n")
  endif()
  if(script)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(ostrel-tsan-tests ${name})
  endif()
endfunction()

# ostrel_service_module(library)
# The service of a library as a loadable module, <library>-module, which
# publishes the service's factory Service::create under the alias
# "createService" (the library's src/ServiceAlias.cpp). Only the module
# carries the alias: the program links every service into one binary, where
# sixteen factories under one C name could not be told apart.
function(ostrel_service_module library)
  add_library(${library}-module MODULE src/ServiceAlias.cpp)
  ostrel_defaults(${library}-module)
  target_link_libraries(${library}-module PRIVATE ${library} Boost::headers)
endfunction()

# ostrel_fuzzer(name SOURCES ... LIBS ... [SEEDS entry ...] [SEED_PROGRAM source [SEED_ARGS ...]])
# A libFuzzer target <name>-fuzzer, built only with OSTREL_FUZZ (see the top
# CMakeLists.txt and scripts/fuzz.sh). It links the module's library, never
# its sources. Its seeds are made by the build in <build>/fuzz-seeds/<name>:
# each SEEDS entry is a file or a folder of files of the tree, copied as it
# is, or "<prefix>=<file>", copied with the text <prefix> in front (the
# selector of a target that feeds several readers); SEED_PROGRAM is a source
# linked like the target whose program writes further seeds into the folder
# it is given (its first argument, then SEED_ARGS). The target fuzzers
# builds them all.
if(OSTREL_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(ostrel_fuzzer name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEED_PROGRAM" "SOURCES;LIBS;SEEDS;SEED_ARGS" ${ARGN})
  add_executable(${name}-fuzzer ${ARG_SOURCES})
  ostrel_defaults(${name}-fuzzer)
  target_link_options(${name}-fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}-fuzzer PRIVATE ${ARG_LIBS})

  set(folder ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
  set(depends "")
  set(entries "")
  foreach(entry IN LISTS ARG_SEEDS)
    if(entry MATCHES "^([^=]*)=(.*)$")
      set(path ${CMAKE_MATCH_2})
    else()
      set(path ${entry})
    endif()
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    if(IS_DIRECTORY "${path}")
      file(GLOB_RECURSE inside CONFIGURE_DEPENDS "${path}/*")
      list(APPEND depends ${inside})
    else()
      list(APPEND depends ${path})
    endif()
    if(entry MATCHES "^([^=]*)=(.*)$")
      list(APPEND entries "${CMAKE_MATCH_1}=${path}")
    else()
      list(APPEND entries "${path}")
    endif()
  endforeach()
  string(REPLACE ";" "|" entries "${entries}")
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${folder}" "-DENTRIES=${entries}" -P ${PROJECT_SOURCE_DIR}/cmake/FuzzSeeds.cmake)
  if(ARG_SEED_PROGRAM)
    add_executable(${name}-fuzz-seeds ${ARG_SEED_PROGRAM})
    ostrel_defaults(${name}-fuzz-seeds)
    target_link_libraries(${name}-fuzz-seeds PRIVATE ${ARG_LIBS})
    list(APPEND commands COMMAND ${name}-fuzz-seeds ${folder} ${ARG_SEED_ARGS})
    list(APPEND depends ${name}-fuzz-seeds)
  endif()
  add_custom_command(OUTPUT ${folder}/.made
    ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch ${folder}/.made
    DEPENDS ${depends} ${PROJECT_SOURCE_DIR}/cmake/FuzzSeeds.cmake
    COMMENT "Writing the seeds of the ${name} fuzz target"
    VERBATIM)
  add_custom_target(${name}-fuzz-seed-files DEPENDS ${folder}/.made)
  add_dependencies(fuzzers ${name}-fuzzer ${name}-fuzz-seed-files)
endfunction()
