# Helpers shared by every subsystem's CMakeLists.

# vantorel_library(NAME DIR [DEPS ...] [EXCLUDE regex]): a static library from every
# .cc/.c under src/DIR (less the files matching EXCLUDE), with src/ as its public
# include root.
#
# Library sources compile in batches too (VANTOREL_UNITY_SRC), VANTOREL_UNITY_BATCH files to a
# translation unit: most of a source's compile time goes to the headers and templates it shares
# with its neighbours. The files of a batch share one anonymous namespace, so no two sources of
# a library declare the same file-local name; shared helpers live in headers.
option(VANTOREL_UNITY_SRC "Compile library sources in batches" ON)
set(VANTOREL_UNITY_BATCH 8 CACHE STRING "Sources per translation unit when compiling in batches")
function(vantorel_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/src/${dir}/*.cc" "${PROJECT_SOURCE_DIR}/src/${dir}/*.c")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(VANTOREL_UNITY_SRC)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_BATCH})
    endif()
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Clean builds are dominated by compiling the tests: each test file instantiates the same
# GoogleTest, JSON and standard-library templates again. Test sources are therefore compiled
# in batches (one translation unit per VANTOREL_UNITY_BATCH files) over one shared
# precompiled header (test_pch, tests/CMakeLists.txt). VANTOREL_UNITY_TESTS=OFF compiles each
# file alone, which is handy when editing one test over and over. Every batch size must work,
# down to VANTOREL_UNITY_BATCH=0 (all files of a binary in one unit): the files of a batch share
# one anonymous namespace, so no two test files of a binary declare the same file-local name.
option(VANTOREL_UNITY_TESTS "Compile test sources in batches" ON)

# vantorel_test_dir(NAME [LIBS ...] [TIMEOUT seconds] [SHARDS n] [ISOLATE test ...]): one
# test binary NAME from every *_test.cc under the calling directory. It is registered with
# ctest as SHARDS tests (gtest sharding), each with a timeout: one process per
# shard keeps sanitizer start-up costs low while ctest still runs shards in
# parallel.
#
# gtest deals the tests out to the shards round robin by their position in the binary, so a
# test added anywhere can move two heavy tests into one shard. Each test named by ISOLATE
# (Suite.Test, or a gtest filter pattern) therefore runs as a ctest test of its own,
# NAME.<test>, with the same timeout, and no shard runs it: a test that alone takes a good
# part of a shard's time on a loaded machine. A name that selects no test fails its entry.
function(vantorel_test_dir name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "LIBS;ISOLATE" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VANTOREL_TEST_CODE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM test_pch)
  if(VANTOREL_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_BATCH})
  endif()
  set(shard_args --gtest_brief=1)
  if(ARG_ISOLATE)
    list(JOIN ARG_ISOLATE ":" isolated)
    list(APPEND shard_args "--gtest_filter=-${isolated}")
  endif()
  foreach(test IN LISTS ARG_ISOLATE)
    add_test(NAME ${name}.${test} COMMAND ${name} --gtest_brief=1 "--gtest_filter=${test}")
    # Started before the shards, which are shorter.
    set_tests_properties(${name}.${test} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      COST 1000
      FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
  endforeach()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE 0 ${last})
    add_test(NAME ${name}.shard${i} COMMAND ${name} ${shard_args})
    set_tests_properties(${name}.shard${i} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
