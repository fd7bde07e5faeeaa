# Build conventions of the tree: one static library per folder, whose sources
# are the folder's *.cpp files except tests (*_test.cpp) and program entry
# points (*_main.cpp). Tests beside the code form one test binary per library;
# tests that exercise threads (*_mt_test.cpp) form a second binary labelled
# "threaded", which the tsan build runs.

set_property(GLOBAL PROPERTY ZOX_LIBRARIES "")
set_property(GLOBAL PROPERTY ZOX_THREADED_TESTS "")

# zox_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
function(zox_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER sources EXCLUDE REGEX "(_test|_main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZOX_LIBRARIES ${name})

  if(NOT ZOX_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(plain ${tests})
  list(FILTER plain EXCLUDE REGEX "_mt_test\\.cpp$")
  set(threaded ${tests})
  list(FILTER threaded INCLUDE REGEX "_mt_test\\.cpp$")
  if(plain)
    zox_test_binary(${name}_test "${plain}" "${name};${ARG_TEST_DEPS}" "unit")
  endif()
  if(threaded)
    zox_test_binary(${name}_mt_test "${threaded}" "${name};${ARG_TEST_DEPS}" "threaded")
    set_property(GLOBAL APPEND PROPERTY ZOX_THREADED_TESTS ${name}_mt_test)
  endif()
endfunction()

function(zox_test_binary target sources deps labels)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}"
               ENVIRONMENT "ZOX_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZOX_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# zox_program(<name> <sources...> DEPS <targets...>): an executable.
function(zox_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# zox_all: every library of the tree, for test tools and benchmarks.
function(zox_define_all_target)
  get_property(libs GLOBAL PROPERTY ZOX_LIBRARIES)
  add_library(zox_all INTERFACE)
  target_link_libraries(zox_all INTERFACE ${libs})
endfunction()
