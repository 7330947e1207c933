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

# kora_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e
#               [TIMEOUT s] [NAMESPACES] [CASES filter ...])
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
function(kora_add_test)
  cmake_parse_arguments(T "NAMESPACES" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;CASES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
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
endfunction()
