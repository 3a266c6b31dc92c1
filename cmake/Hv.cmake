# Build helpers shared by every folder of the tree.
include_guard(GLOBAL)

set(HV_INSTALL_DIR lib/halvern)
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)
# RUNPATH rather than RPATH, so LD_LIBRARY_PATH can still override.
add_link_options(-Wl,--enable-new-dtags)

if(HV_SANITIZE)
  add_compile_options(-fsanitize=${HV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HV_SANITIZE})
endif()
if(HV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HV_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Text that a test, a benchmark or a fuzz target needs to find at run time.
# intercept_tls_get_addr=0: clang 14's leak checker takes a thread-local block
# of a dlopen'ed module that starts 16 bytes past a page boundary for glibc
# 2.19's memalign'ed block and reads its "header" from the 16 bytes before it,
# which under ASan are the allocator's chunk header: the bogus range crashes
# the checker at exit ("Tracer caught signal 11"). Without the interception
# those blocks are still scanned, through glibc's per-thread vector that the
# thread descriptor (part of the scanned static TLS) points to.
set(HV_TEST_ENV
  "HALVERN_TEST_BIN=${CMAKE_BINARY_DIR}/bin"
  "HALVERN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "HV_ABORT_ON_ABANDON=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/lsan.supp:print_suppressions=0"
  "ASAN_OPTIONS=intercept_tls_get_addr=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

function(hv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# hv_library(name [STATIC] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library with hidden symbols; its headers live in include/<name>/.
function(hv_library name)
  cmake_parse_arguments(A "STATIC" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_STATIC)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
    install(TARGETS ${name} LIBRARY DESTINATION ${HV_INSTALL_DIR})
  endif()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  hv_warnings(${name})
endfunction()

# hv_plugin(name SOURCES ... [LIBS ...]): a protocol plug-in, <name>.brx.
function(hv_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".brx"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  hv_warnings(${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${HV_INSTALL_DIR})
endfunction()

# hv_program(name SOURCES ... [LIBS ...])
function(hv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  hv_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${HV_INSTALL_DIR})
endfunction()

# hv_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV ...] [OWN_DISPLAY])
# One GoogleTest program, one CTest entry. Labels in use: tsan (also runs
# in the ThreadSanitizer build), gui (needs a display), net (starts peers),
# root (needs raw sockets or namespaces; skips itself without the right).
function(hv_test name)
  cmake_parse_arguments(A "OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT HV_TESTS)
    return()
  endif()
  if(HV_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/tests)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # testing/wxtest.h installs the GUI pump.
  if(TARGET hvguipump)
    target_link_libraries(${name} PRIVATE hvguipump)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  hv_warnings(${name})
  if(A_OWN_DISPLAY)
    # Drives the X server from outside (mouse, keys, clipboard).
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/testing/own-display.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(cfg ${CMAKE_BINARY_DIR}/testcfg/${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${HV_TEST_ENV};HALVERN_CONFIG_DIR=${cfg};XDG_CONFIG_HOME=${cfg}/xdg;XDG_DATA_HOME=${cfg}/data;${A_ENV}")
  set_property(GLOBAL APPEND PROPERTY HV_TEST_TARGETS ${name})
endfunction()

# hv_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program, bench_<name>.
function(hv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT HV_BENCH)
    return()
  endif()
  add_executable(bench_${name} ${A_SOURCES})
  set_target_properties(bench_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/bench BUILD_RPATH "${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  hv_warnings(bench_${name})
endfunction()

# hv_fuzz(name SOURCES ... [LIBS ...] [CORPUS dir]): a libFuzzer target,
# run for HV_FUZZ_SECONDS as a test (label fuzz) on a copy of its corpus.
function(hv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT HV_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${A_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fuzz BUILD_RPATH "${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  hv_warnings(fuzz_${name})
  set(work ${CMAKE_BINARY_DIR}/fuzzwork/${name})
  set(seed "")
  if(A_CORPUS)
    set(seed ${A_CORPUS})
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/testing/run-fuzz.sh $<TARGET_FILE:fuzz_${name}> ${work} ${HV_FUZZ_SECONDS} ${seed})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600
    ENVIRONMENT "${HV_TEST_ENV};HALVERN_CONFIG_DIR=${work}/cfg")
endfunction()
