# Build flags and the helpers that declare tests and fuzz targets.

function(kora_setup_flags)
  add_compile_options(-Wall -Wextra)
  # lld links the many sanitizer-instrumented test programs several times
  # faster than the default linker; without it the default one is used.
  find_program(KORA_LLD NAMES ld.lld)
  if(KORA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  # A program records only the shared libraries it calls into: the simulated
  # tools and the test programs, started thousands of times by the suite,
  # then do not load (and relocate) all that kora7 needs.
  add_link_options(-Wl,--as-needed)
  if(KORA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(KORA_SANITIZE_THREAD)
    # ThreadSanitizer, for an optional run of the concurrency tests (not in
    # CI); it cannot be combined with the address sanitizer.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
  if(KORA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "KORA_FUZZ needs clang (CXX=clang++-14)")
    endif()
    # Coverage feedback for the libFuzzer targets from every library.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

# How ctest shares the cores among the tests: scripts/test runs ctest with
# this many slots a core (-j), and each test takes the slots (PROCESSORS)
# of the share of a core it keeps busy. A board test plays its scenario in
# real time and mostly waits, so several run beside each other on one core;
# a unit test or a fuzz target computes all the time and takes a whole one.
# scripts/test holds the same number.
set(KORA_TEST_SLOTS_PER_CORE 4)
# Besides their slots the board tests count against "boards" (ten, in
# test-resources.json): past ten at once their own latencies (a sound's or
# a motor's start) slipped on an eight-core machine, whatever the cores had
# left. ctest reads the file in the build folder without being told.
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json)

# kora_test_cpu(TEST name ... CPU percent [COST seconds])
# The share of one core (percent) the tests keep busy on an idle machine,
# as their slots; COST (the seconds they take) lets ctest start the long
# ones first on a fresh clone, which has no timings of an earlier run.
function(kora_test_cpu)
  cmake_parse_arguments(C "" "CPU;COST" "TEST" ${ARGN})
  math(EXPR slots "(${C_CPU} * ${KORA_TEST_SLOTS_PER_CORE} + 99) / 100")
  if(slots LESS 1)
    set(slots 1)
  endif()
  set_tests_properties(${C_TEST} PROPERTIES PROCESSORS ${slots})
  if(C_COST)
    set_tests_properties(${C_TEST} PROPERTIES COST ${C_COST})
  endif()
endfunction()

# Precompiled headers. Most of a unit's compile time is parsing the same
# headers: the standard library, Boost.Interprocess's lock (the shared state
# board's header, which brings in Boost.DateTime) and, in the tests,
# GoogleTest and GoogleMock. They are parsed once into three precompiled
# headers that every target reuses: one for the static libraries
# (position-independent code), one for the programs and one with GoogleTest
# for the test programs (position-independent executables: clang refuses a
# precompiled header built for the other kind). On by default with clang
# where no compiler launcher is set (CI's fresh build); a launcher such as
# ccache caches whole units instead and does not cache those built with a
# precompiled header.
set(KORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread>
  <unordered_map> <vector>
  <boost/interprocess/sync/interprocess_upgradable_mutex.hpp>)
set(KORA_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# A test program's own units (its cases, fixtures and peers) are built
# without optimisation in the Debug build: they are well over half of the
# build's compile time, and unoptimised they compile in about half the time.
# Their code mostly drives the device and waits on it; the code under test,
# in the libraries and programs, keeps the Debug build's -O1.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KORA_TEST_OPTIMIZATION -O0)
else()
  set(KORA_TEST_OPTIMIZATION)
endif()

function(kora_add_pch_owners)
  if(NOT KORA_PCH)
    return()
  endif()
  # Every unit is compiled for threads (GStreamer's flags bring -pthread
  # into vistra's): clang refuses a precompiled header built otherwise.
  add_compile_options(-pthread)
  # The owners compile nothing of their own but the precompiled header.
  set(anchor ${PROJECT_BINARY_DIR}/kora_pch_anchor.cxx)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchor of the precompiled headers' targets.\n")
  add_library(kora_pch_library OBJECT ${anchor})
  target_precompile_headers(kora_pch_library PRIVATE ${KORA_PCH_HEADERS})
  add_library(kora_pch_program OBJECT ${anchor})
  target_precompile_headers(kora_pch_program PRIVATE ${KORA_PCH_HEADERS})
  add_library(kora_pch_test OBJECT ${anchor})
  target_precompile_headers(kora_pch_test PRIVATE ${KORA_PCH_HEADERS} ${KORA_PCH_TEST_HEADERS})
  foreach(owner kora_pch_program kora_pch_test)
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${owner} PRIVATE -fPIE)
  endforeach()
  # The test programs' units are built without optimisation (see
  # kora_add_test), and clang refuses a header built otherwise.
  target_compile_options(kora_pch_test PRIVATE ${KORA_TEST_OPTIMIZATION})
endfunction()

# Gives every static library, program and test program declared under `dir`
# the matching precompiled header (see above).
function(kora_use_pch dir)
  if(NOT KORA_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(is_test ${target} KORA_TEST)
    if(target MATCHES "^kora_pch_")
      continue()
    elseif(type STREQUAL "STATIC_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM kora_pch_library)
    elseif(type STREQUAL "EXECUTABLE" AND is_test)
      target_precompile_headers(${target} REUSE_FROM kora_pch_test)
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM kora_pch_program)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kora_use_pch(${subdir})
  endforeach()
endfunction()

# kora_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e
#               [TIMEOUT s] [NAMESPACES] [CASES filter ...]
#               [CPU percent] [COST seconds])
# Every test runs under tests/support/run-guarded, which removes what a test
# that was killed (a time-out) leaves: its temporary folder and board roots,
# their shared-memory objects, its processes. NAMESPACES runs the test binary
# in fresh PID, IPC, mount and network namespaces (System V keys, /proc and
# sockets of its own). CASES registers one ctest per gtest filter
# (name.<filter>) instead of one for the binary, so that long cases run in
# parallel and each stays well within its limit on a busy machine; one more
# entry (name.others) runs whatever no filter names, so that a case added
# later is never left out.
# TIMEOUT (default 600 s) is a bound for a hung test, not a speed check: an
# entry should take at most a minute or two on an idle machine.
# CPU (default 100) and COST: see kora_test_cpu; each entry of CASES keeps
# that share of a core.
function(kora_add_test)
  cmake_parse_arguments(T "NAMESPACES" "NAME;TIMEOUT;CPU;COST" "SOURCES;LIBS;LABELS;CASES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES KORA_TEST ON)
  target_compile_options(${T_NAME} PRIVATE ${KORA_TEST_OPTIMIZATION})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kora_test_support GTest::gtest_main GTest::gmock)
  set(cmd ${PROJECT_SOURCE_DIR}/tests/support/run-guarded)
  if(T_NAMESPACES)
    list(APPEND cmd ${PROJECT_SOURCE_DIR}/sim/board/enter-namespaces)
  endif()
  list(APPEND cmd $<TARGET_FILE:${T_NAME}>)
  set(names)
  if(T_CASES)
    foreach(case ${T_CASES})
      string(MAKE_C_IDENTIFIER "${case}" case_name)
      add_test(NAME ${T_NAME}.${case_name} COMMAND ${cmd} --gtest_filter=${case})
      list(APPEND names ${T_NAME}.${case_name})
    endforeach()
    string(JOIN ":" named ${T_CASES})
    add_test(NAME ${T_NAME}.others COMMAND ${cmd} --gtest_filter=*-${named})
    list(APPEND names ${T_NAME}.others)
  else()
    add_test(NAME ${T_NAME} COMMAND ${cmd})
    set(names ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${names} PROPERTIES
    LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KORA7_SOURCE_DIR=${PROJECT_SOURCE_DIR};KORA7_BUILD_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(NOT T_CPU)
    if("e2e" IN_LIST T_LABELS)
      # A board keeps about a third of a core busy over its run (a burst
      # while it starts, then the scenario in real time): two to a core.
      set(T_CPU 50)
    else()
      set(T_CPU 100)
    endif()
  endif()
  if("e2e" IN_LIST T_LABELS)
    # One of the ten boards (CTEST_RESOURCE_SPEC_FILE above).
    set_tests_properties(${names} PROPERTIES RESOURCE_GROUPS "boards:1")
    if(NOT T_COST)
      set(T_COST 60)
    endif()
  endif()
  kora_test_cpu(TEST ${names} CPU ${T_CPU} COST ${T_COST})
endfunction()

# kora_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
# Registered as a ctest (label fuzz) that runs the target for a few seconds
# over its seed corpus; a crash fails the test.
function(kora_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT KORA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
  add_test(NAME ${F_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${F_NAME}> ${F_CORPUS} ${work})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  kora_test_cpu(TEST ${F_NAME} CPU 100)
endfunction()
