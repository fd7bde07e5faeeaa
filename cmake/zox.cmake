# Build conventions of the tree: one static library per folder, whose sources
# are the folder's *.cpp files except tests (*_test.cpp) and program entry
# points (*_main.cpp). Tests beside the code form one test binary per library;
# tests that exercise threads (*_mt_test.cpp) form a second binary labelled
# "threaded", which the tsan build runs.

set_property(GLOBAL PROPERTY ZOX_THREADED_TESTS "")
set_property(GLOBAL PROPERTY ZOX_TEST_BINARIES "")

# zox_add_library(<name> <sources> <deps>): a static library, or an interface
# library for one made of headers only (a few of the test fakes).
function(zox_add_library name sources deps)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${deps})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
endfunction()

# zox_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
function(zox_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER sources EXCLUDE REGEX "(_test|_main)\\.cpp$")
  zox_add_library(${name} "${sources}" "${ARG_DEPS}")

  if(NOT ZOX_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  zox_test_binaries(${name} "${tests}" "${name};${ARG_TEST_DEPS}")
endfunction()

# zox_test_binaries(<library> <test sources> <deps>): the plain tests form
# <library>_test, the threaded ones <library>_mt_test.
function(zox_test_binaries name tests deps)
  set(plain ${tests})
  list(FILTER plain EXCLUDE REGEX "_mt_test\\.cpp$")
  set(threaded ${tests})
  list(FILTER threaded INCLUDE REGEX "_mt_test\\.cpp$")
  if(plain)
    zox_test_binary(${name}_test "${plain}" "${deps}" "unit")
  endif()
  if(threaded)
    zox_test_binary(${name}_mt_test "${threaded}" "${deps}" "threaded")
    set_property(GLOBAL APPEND PROPERTY ZOX_THREADED_TESTS ${name}_mt_test)
  endif()
endfunction()

# The sources of the test binaries spend a good part of their compile time
# reading gtest. With ZOX_TEST_PCH (set by the release and asan presets) the
# test binaries of a configuration all reuse one precompiled gtest header
# (zox_gtest_pch, made with their own flags). Only where the tests' own code
# is not optimised: g++ 12 reports the flow warnings of libstdc++'s inlined
# code from a precompiled header as the test's own (-Warray-bounds on
# std::string's operator+, which it keeps quiet in a system header).
# ZOX_TEST_COMPILE_OPTIONS (set by a preset) follow the configuration's flags
# for the test binaries' sources only, while the libraries under test keep
# the configuration's own: the tests' code is compiled without optimisation
# (about a third less time in release, 40% in asan, instrumented as fully),
# and in asan without UBSan's checks, which cost that code another 40% of its
# compile time and check only the tests' own arithmetic and casts, and the
# copies of the libraries' inline code a test's unit makes (the libraries'
# own units and the fuzz targets keep them; AddressSanitizer covers all).
option(ZOX_TEST_PCH "Compile the test binaries with one precompiled gtest header" OFF)
set(ZOX_TEST_COMPILE_OPTIONS "" CACHE STRING
    "Compile options after the configuration's own for the sources of the test binaries")

function(zox_gtest_pch)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zox_gtest_pch.cpp
       CONTENT "// The unit that makes the test binaries' precompiled gtest header.\n")
  add_library(zox_gtest_pch OBJECT ${PROJECT_BINARY_DIR}/zox_gtest_pch.cpp)
  target_include_directories(zox_gtest_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(zox_gtest_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(zox_gtest_pch PRIVATE ${ZOX_TEST_COMPILE_OPTIONS})
  target_precompile_headers(zox_gtest_pch PRIVATE <gtest/gtest.h>)
endfunction()

function(zox_test_binary target sources deps labels)
  add_executable(${target} ${sources})
  set_property(GLOBAL APPEND PROPERTY ZOX_TEST_BINARIES ${target})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  target_compile_options(${target} PRIVATE ${ZOX_TEST_COMPILE_OPTIONS})
  if(ZOX_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM zox_gtest_pch)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}"
               ENVIRONMENT "ZOX_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZOX_BUILD_DIR=${PROJECT_BINARY_DIR}")
  # A binary the build did not make is one failing test, <target>_NOT_BUILT;
  # it gets the binary's labels, so a run that picks its tests by label (the
  # tsan run takes "threaded") fails for it instead of leaving its tests out.
  set(not_built ${CMAKE_CURRENT_BINARY_DIR}/${target}_not_built.cmake)
  file(GENERATE OUTPUT ${not_built} CONTENT
"if(NOT EXISTS \"$<TARGET_FILE:${target}>\")
  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${labels}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${not_built})
endfunction()

# zox_program(<name> <sources...> DEPS <targets...>): an executable.
function(zox_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# zox_test_support(<name> FILES <stem>... DEPS <targets>...): a library of
# test support (fakes, oracles) made of the folder's <stem>.h and <stem>.cpp.
# Such libraries share a folder, one per layer they stand in for, so each test
# links only the fakes of the layers its own library may use; a <stem>_test.cpp
# (or _mt_test.cpp) beside a fake joins the fake library's own test binary.
# scripts/layer-check reads the FILES lists to tell which library a header
# belongs to.
function(zox_test_support name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(sources "")
  set(tests "")
  foreach(stem ${ARG_FILES})
    if(NOT EXISTS ${dir}/${stem}.h)
      message(FATAL_ERROR "${name}: ${dir}/${stem}.h does not exist")
    endif()
    if(EXISTS ${dir}/${stem}.cpp)
      list(APPEND sources ${dir}/${stem}.cpp)
    endif()
    file(GLOB stem_tests ${dir}/${stem}_test.cpp ${dir}/${stem}_mt_test.cpp)
    list(APPEND tests ${stem_tests})
  endforeach()
  zox_add_library(${name} "${sources}" "${ARG_DEPS}")
  set_property(DIRECTORY APPEND PROPERTY ZOX_SUPPORT_STEMS ${ARG_FILES})
  zox_test_binaries(${name} "${tests}" "${name}")
endfunction()

# zox_test_support_claimed(): fails the configuration when a source or
# header of the folder belongs to no zox_test_support library, so a new fake
# gets a layer before anything can use it.
function(zox_test_support_claimed)
  get_property(claimed DIRECTORY PROPERTY ZOX_SUPPORT_STEMS)
  file(GLOB files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(file ${files})
    string(REGEX REPLACE "(_mt_test|_test)?\\.(h|cpp)$" "" stem ${file})
    if(NOT stem IN_LIST claimed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} belongs to no library: "
                          "add its stem to the FILES of the layer it stands in for")
    endif()
  endforeach()
endfunction()

# zox_source_deps(<out> <source>): the targets named on the source's
# "// deps: a b" lines, for the programs of tests/tools, bench and fuzz; a
# source without such a line is a configuration error.
function(zox_source_deps out source)
  # The line is read here, at configuration: an edit of the source must
  # configure again, or the program keeps linking what the old line said.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} lines REGEX "^// deps:")
  if(NOT lines)
    message(FATAL_ERROR "${source} has no \"// deps:\" line naming the libraries it links")
  endif()
  set(deps "")
  foreach(line ${lines})
    string(REGEX REPLACE "^// deps:[ ]*" "" names "${line}")
    separate_arguments(names)
    list(APPEND deps ${names})
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
