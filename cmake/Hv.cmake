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
  # Only the fuzz targets use coverage feedback; the code under test keeps it.
  if(HV_FUZZ)
    get_target_property(opts ${name} COMPILE_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts -fsanitize=fuzzer-no-link)
      set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS "${opts}")
    endif()
  endif()
  # The test's own code need not be optimised as the code under test is.
  if(HV_TEST_CXX_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${HV_TEST_CXX_FLAGS}")
    target_compile_options(${name} PRIVATE ${test_flags})
  endif()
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
  # Without timings from an earlier run, ctest starts the tests that wait
  # on peers first, so that they do not finish alone at the end.
  set(cost 0)
  if("net" IN_LIST A_LABELS)
    set(cost 30)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${cost}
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
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST ${HV_FUZZ_SECONDS}
    ENVIRONMENT "${HV_TEST_ENV};HALVERN_CONFIG_DIR=${work}/cfg")
endfunction()

# Test programs with the same compile flags share one precompiled header of
# GoogleTest (and of wxWidgets for the window tests): parsing those headers
# took most of a test's compile time. Called once every folder has been
# added, when each test's flags are final; a group's first test lends its
# flags to the group's host target, so the header fits every member.
function(hv_share_test_headers)
  if(NOT HV_TESTS OR NOT HV_TEST_PCH)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY HV_TEST_TARGETS)
  set(keys "")
  foreach(t IN LISTS tests)
    get_target_property(srcs ${t} SOURCES)
    set(cxx_only ON)
    foreach(s IN LISTS srcs)
      if(NOT s MATCHES "\\.(cpp|cc|cxx)$")
        set(cxx_only OFF)
      endif()
    endforeach()
    if(NOT cxx_only)
      continue()
    endif()
    set(seen "")
    set(usage "")
    _hv_usage_of(${t} TRUE)
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES CXX_STANDARD CXX_EXTENSIONS
        POSITION_INDEPENDENT_CODE)
      get_target_property(v ${t} ${p})
      list(APPEND usage "${p}=${v}")
    endforeach()
    list(REMOVE_DUPLICATES usage)
    list(SORT usage)
    string(MD5 key "${usage}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(first_${key} ${t})
      set(members_${key} "")
      set(wx_${key} OFF)
      if(usage MATCHES "__WXGTK__")
        set(wx_${key} ON)
      endif()
    endif()
    list(APPEND members_${key} ${t})
  endforeach()
  set(n 0)
  foreach(key IN LISTS keys)
    list(LENGTH members_${key} count)
    if(count LESS 2)
      continue()
    endif()
    math(EXPR n "${n} + 1")
    set(host hv_test_pch${n})
    message(STATUS "${host}: precompiled headers for ${count} test programs")
    set(first ${first_${key}})
    file(WRITE ${CMAKE_BINARY_DIR}/hvpch/${host}.cpp "// Precompiled test headers host.\n")
    add_executable(${host} ${CMAKE_BINARY_DIR}/hvpch/${host}.cpp)
    set_target_properties(${host} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/hvpch)
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES INCLUDE_DIRECTORIES LINK_LIBRARIES
        LINK_OPTIONS CXX_STANDARD CXX_EXTENSIONS POSITION_INDEPENDENT_CODE)
      get_target_property(v ${first} ${p})
      if(NOT v MATCHES "-NOTFOUND$")
        set_property(TARGET ${host} PROPERTY ${p} "${v}")
      else()
        set_property(TARGET ${host} PROPERTY ${p})
      endif()
    endforeach()
    set(headers <gtest/gtest.h> <gmock/gmock.h> <atomic> <chrono> <filesystem> <functional>
      <map> <memory> <mutex> <string> <thread> <vector>)
    if(wx_${key})
      list(APPEND headers <wx/wx.h>)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
    foreach(t IN LISTS members_${key})
      target_precompile_headers(${t} REUSE_FROM ${host})
    endforeach()
  endforeach()
endfunction()

# Collects, into the caller's `usage`, the compile usage requirements that
# target `t` takes from what it links (and its own, when `self` is set).
macro(_hv_usage_of t self)
  set(_hv_stack ${t})
  set(_hv_self ${self})
  while(_hv_stack)
    list(POP_FRONT _hv_stack _hv_t)
    if(_hv_t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${_hv_t})
    if(_hv_self)
      set(_hv_props LINK_LIBRARIES)
      set(_hv_self FALSE)
    else()
      set(_hv_props INTERFACE_LINK_LIBRARIES INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS
        INTERFACE_COMPILE_FEATURES INTERFACE_POSITION_INDEPENDENT_CODE)
    endif()
    foreach(_hv_p IN LISTS _hv_props)
      get_target_property(_hv_v ${_hv_t} ${_hv_p})
      if(NOT _hv_v)
        continue()
      endif()
      if(NOT _hv_p MATCHES "LINK_LIBRARIES")
        list(APPEND usage "${_hv_p}=${_hv_v}")
        continue()
      endif()
      foreach(_hv_l IN LISTS _hv_v)
        if(TARGET ${_hv_l})
          list(APPEND _hv_stack ${_hv_l})
        elseif(_hv_l MATCHES "^\\$<" AND NOT _hv_l MATCHES "^\\$<LINK_ONLY:")
          list(APPEND usage "link=${_hv_l}")
        endif()
      endforeach()
    endforeach()
  endwhile()
endmacro()
