# Shared build rules: warnings, tests, fuzz targets and benchmarks.

# g++ 12 reports false "maybe uninitialized" warnings inside std::variant and std::optional.
set(KORVANE_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# Asio 1.22 looks for the coroutines TS under clang and so leaves out co_await there; clang 16 has
# C++20 coroutines with libstdc++'s <coroutine>, which Asio already uses under g++.
add_compile_definitions($<$<COMPILE_LANG_AND_ID:CXX,Clang>:ASIO_HAS_CO_AWAIT=1>)

# Asio decides whether it allocates with std::aligned_alloc from libstdc++'s configuration macros,
# which are only there once some standard header came before Asio's own; units that include Asio
# first would free with operator delete what others allocated with aligned_alloc. The C library
# here has aligned_alloc, so every unit is told so.
add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:ASIO_HAS_STD_ALIGNED_ALLOC=1>)

# Compile units that need a few GiB of memory each (the kernel's and services' units and their
# tests, up to about 3 GiB) share a pool sized to the machine's memory, so a build with one job
# per core does not run out of memory. korvane_heavy(TARGET...) puts a target's compile units in
# it.
# Several build trees on one machine each have their own pool: KORVANE_HEAVY_JOBS set on the
# command line caps this tree's share.
# Under the sanitizers (-O1, line tables only) a heavy unit needs about as much; such a tree runs
# fewer jobs in all (scripts/build-jobs). A unit the kernel kills for memory all the same is run
# again (scripts/compile-retry).
if(NOT KORVANE_HEAVY_JOBS)
  cmake_host_system_information(RESULT KORVANE_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
  set(heavy_mib 4096)
  math(EXPR KORVANE_HEAVY_JOBS "${KORVANE_MEMORY_MIB} / ${heavy_mib}")
  if(KORVANE_HEAVY_JOBS LESS 1)
    set(KORVANE_HEAVY_JOBS 1)
  endif()
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS korvane_heavy=${KORVANE_HEAVY_JOBS})

# Links share a pool as well: the test binaries that link the kernel's components carry most of a
# gigabyte of debug information, and the linker holds over 2 GiB for each, so a dozen links at
# once (one build job per 2 GiB) run the machine out of memory. One link per 4 GiB of memory.
# The sanitizer presets compile with line tables only (-g1, enough for their reports' file and
# line): with full debug information each of those binaries passed 2 GB and their tree outgrew the
# disk.
if(NOT KORVANE_LINK_JOBS)
  cmake_host_system_information(RESULT KORVANE_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR KORVANE_LINK_JOBS "${KORVANE_MEMORY_MIB} / 4096")
  if(KORVANE_LINK_JOBS LESS 1)
    set(KORVANE_LINK_JOBS 1)
  endif()
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS korvane_link=${KORVANE_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK korvane_link)
function(korvane_heavy)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE korvane_heavy)
    endif()
  endforeach()
endfunction()

# korvane_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its public headers under include/.
function(korvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
  endif()
endfunction()

# korvane_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...] [WRAPPER cmd...])
# One GoogleTest binary registered as one CTest test. LABELS defaults to unit.
# WRAPPER runs the binary through a script that starts the services it needs.
# Every test program prints all threads' stacks when it dies of a fatal signal.
add_library(korvane_crash_trace OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/crash_trace/crash_trace.cpp)
target_compile_options(korvane_crash_trace PRIVATE ${KORVANE_WARNINGS})

function(korvane_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE korvane_crash_trace ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# The node executable that drives the reference peers under tests/peers/. Interop tests are
# registered whether or not it (or the peers) is installed: a missing peer fails its test with a
# message instead of dropping it from the suite.
find_program(KORVANE_NODE_EXECUTABLE node)
if(NOT KORVANE_NODE_EXECUTABLE)
  set(KORVANE_NODE_EXECUTABLE node)
endif()
set(KORVANE_PEERS_DIR ${PROJECT_SOURCE_DIR}/tests/peers)
# The npm packages of the js-libp2p node that interop tests and benchmarks drive.
set(KORVANE_JS_LIBP2P libp2p @chainsafe/libp2p-quic @chainsafe/libp2p-noise @chainsafe/libp2p-yamux @libp2p/identify @libp2p/peer-id @libp2p/crypto @multiformats/multiaddr)

# korvane_interop_test(NAME SOURCES ... LIBS ... PEERS npm-package... [LABELS ...] [TIMEOUT s])
# A test against reference peers, labelled interop (plus LABELS). It runs through
# tests/peers/require-peers.sh, which fails it naming the missing peer and the set-up command when
# node or one of the PEERS packages is not installed. The binary gets KORVANE_NODE and
# KORVANE_PEERS_DIR as compile definitions, and tests/peers on its include path (node_lines.hpp).
function(korvane_interop_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;PEERS" ${ARGN})
  list(JOIN A_PEERS "," peers)
  if(peers STREQUAL "")
    set(peers ",")  # a test that needs node alone: an empty list would vanish from the command
  endif()
  set(timeout)
  if(A_TIMEOUT)
    set(timeout TIMEOUT ${A_TIMEOUT})
  endif()
  korvane_test(${name}
    SOURCES ${A_SOURCES}
    LIBS ${A_LIBS}
    LABELS interop ${A_LABELS}
    ${timeout}
    WRAPPER ${KORVANE_PEERS_DIR}/require-peers.sh ${KORVANE_NODE_EXECUTABLE} ${KORVANE_PEERS_DIR} "${peers}" --)
  target_compile_definitions(${name} PRIVATE
    KORVANE_NODE="${KORVANE_NODE_EXECUTABLE}" KORVANE_PEERS_DIR="${KORVANE_PEERS_DIR}")
  target_include_directories(${name} PRIVATE ${KORVANE_PEERS_DIR})
endfunction()

# korvane_fuzz(NAME SOURCE LIBS ...)
# A libFuzzer target (fuzz/NAME.cpp defining LLVMFuzzerTestOneInput). Under KORVANE_FUZZ it links
# libFuzzer; otherwise it links a small driver that feeds it random and mutated inputs, so the
# same target runs as a fuzz-smoke test with every compiler. Both start from the seed corpus in
# fuzz/corpus/NAME/ (written by fuzz_seeds, see fuzz/corpus/README.md). libFuzzer keeps the new
# inputs it finds in its first corpus folder, so it is given a folder in the build tree first and
# reads the seeds from the second, leaving the source tree as it is.
function(korvane_fuzz name source)
  set(libs ${ARGN})
  set(target fuzz_${name})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in fuzz/corpus/${name}")
  endif()
  add_executable(${target} ${source})
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${libs})
  if(KORVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(found ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${found})
    add_test(NAME ${target} COMMAND ${target} -max_total_time=5 -rss_limit_mb=2048 ${found} ${seeds})
  else()
    target_link_libraries(${target} PRIVATE korvane_fuzz_driver)
    add_test(NAME ${target} COMMAND ${target} --seconds=3 ${seeds})
  endif()
  set_tests_properties(${target} PROPERTIES LABELS fuzz-smoke TIMEOUT 120)
endfunction()

if(NOT KORVANE_FUZZ)
  add_library(korvane_fuzz_driver STATIC ${PROJECT_SOURCE_DIR}/fuzz/driver.cpp)
  target_compile_options(korvane_fuzz_driver PRIVATE ${KORVANE_WARNINGS})
endif()

# korvane_bench(NAME SOURCES ... LIBS ...)
# A Google Benchmark binary, built into <build>/bench/ and run by scripts/bench NAME.
function(korvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KORVANE_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${A_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(bench_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench
    OUTPUT_NAME ${name})
endfunction()
