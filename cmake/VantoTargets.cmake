# Shared helpers for the subsystem libraries, tests and benchmarks.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Warnings that are errors in every build, CI or not: a dropped Result is an error that nobody
# handled, and a local build must refuse what CI refuses. tests/common proves the flag fails a
# build on a dropped Result<void> and Result<int>.
set(VANTO_ALWAYS_ERRORS -Werror=unused-result)

add_library(vanto_warnings INTERFACE)
target_compile_options(vanto_warnings INTERFACE -Wall -Wextra -Wpedantic ${VANTO_ALWAYS_ERRORS}
  $<$<BOOL:${VANTO_WERROR}>:-Werror>)
# GCC 12's optimizer reports overlapping copies inside std::string's own concatenation
# (GCC bug 105651) wherever a string is built with operator+; the optimized build would
# not compile with warnings as errors for a fault that is not there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vanto_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

# Precompiled headers for the heavy third-party headers that nearly every file includes. Off by
# default: measured here with GCC 12 (debug build, busy 8-core machine), a precompiled header of
# the C++ library, fmt, nlohmann/json, Asio and Beast (276 MB) made src/common/clock.cpp take
# 13 CPU-seconds instead of 4.5 and json.cpp 21 instead of 16, most of it the kernel mapping the
# file; one of the C++ library, fmt and json alone (126 MB) still cost more than it saved
# (8.4 instead of 4.5, 15.3 instead of 16.3). Where it pays (another compiler, a machine with
# memory to spare), GCC takes a precompiled header only where it was made with the same
# options (code generation, and -Wpedantic, which changes the predefined macros), so they take
# vanto_warnings too, and libraries (-fPIC) and test programs (-fPIE) each reuse their own; the
# test programs' one adds GoogleTest. Clang (the fuzz preset) is left without: its precompiled
# headers must match every definition of the command line.
option(VANTO_PRECOMPILED_HEADERS "Precompile the heavy shared headers (GCC)" OFF)
set(VANTO_USE_PCH OFF)
if(VANTO_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VANTO_USE_PCH ON)
  find_package(Boost 1.81 REQUIRED CONFIG)
  set(VANTO_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp>)
  set(pch_source ${PROJECT_BINARY_DIR}/pch/pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The precompiled headers' own translation unit.\n")

  add_library(vanto_pch_libraries OBJECT ${pch_source})
  target_link_libraries(vanto_pch_libraries PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads
    vanto_warnings)
  target_precompile_headers(vanto_pch_libraries PRIVATE ${VANTO_PCH_HEADERS})

  if(VANTO_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(vanto_pch_tests OBJECT ${pch_source})
    set_target_properties(vanto_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vanto_pch_tests PRIVATE -fPIE)
    target_link_libraries(vanto_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads
      GTest::gtest GTest::gmock vanto_warnings)
    target_precompile_headers(vanto_pch_tests PRIVATE ${VANTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# A debug build carries line tables only (-g1): a failure's backtrace and a sanitizer's report
# still name files and lines, and the build takes less: a unit of eight test files compiled in
# 38 s instead of 46, a unit of the server's library in 10.1 CPU-seconds instead of 11.6, with
# an object of 4.7 MB instead of 7.9. A debugger that should show locals needs
# -DVANTO_FULL_DEBUG_INFO=ON.
option(VANTO_FULL_DEBUG_INFO "Full debug information (-g) in a debug build" OFF)
if(NOT VANTO_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug>:-g1>)
endif()

# The compiler hands its assembly to the assembler through a pipe instead of a file in /tmp: a
# unit of eight test files with debug information is about 60 MB of assembly, one per job, and
# a CI machine whose disk ran short failed the build writing them.
add_compile_options(-pipe)

# lld links a debug test program in about an eighth of GNU ld's time and a quarter of its CPU
# (measured on shell_integration_tests: 1.8 s and 3.8 CPU-seconds against 14.7 s and 13.8), and
# the links of some fifty test programs, the program and the fuzz targets are the build's tail.
include(CheckLinkerFlag)
option(VANTO_LLD "Link with lld where the compiler can" ON)
if(VANTO_LLD)
  check_linker_flag(CXX -fuse-ld=lld VANTO_HAS_LLD)
  if(VANTO_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The debug information of each program goes out compressed: the debug build's fifty-odd test and
# benchmark programs each carry the libraries' and GoogleTest's, 4.5 GB of a 5.5 GB build folder,
# and a CI machine's disk ran out building them. Measured on shell_integration_tests: 72 MB
# instead of 154, for one more CPU-second of its link. gdb and the sanitizers read it as it is.
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib VANTO_HAS_COMPRESSED_DEBUG)
if(VANTO_HAS_COMPRESSED_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Test programs are built as unity sources, eight files to a unit: each test file pulls in
# GoogleTest, nlohmann/json and often Asio, and compiling those once per eight files instead of
# once per file took the test sources from 2,030 to about 850 CPU-seconds in a fresh debug
# build, most of `make test` on a small machine. Files of one program then share a unit, so a
# test file's helpers in its anonymous namespace need names (or signatures) of their own.
# The product's libraries build the same way, for the same reason (the gate still analyses each
# of their files on its own), so a source file's anonymous-namespace names are unique within
# its library.
option(VANTO_UNITY_TESTS "Build the test programs as unity sources" ON)
set(VANTO_UNITY_TESTS_BATCH 8 CACHE STRING "Test source files per unity unit")
option(VANTO_UNITY_LIBRARIES "Build the product's libraries as unity sources" ON)
set(VANTO_UNITY_LIBRARIES_BATCH 8 CACHE STRING "Library source files per unity unit")

# Each library's include roots are made in the build tree, so that the compiler sees exactly
# what the target graph allows: a public root with the library's public headers only, and a
# private root with its whole folder (detail/ too) for its own sources.
set(VANTO_INCLUDE_ROOTS ${PROJECT_BINARY_DIR}/include_roots)

# vanto_library(NAME SOURCES... [HEADERS patterns...] [PUBLIC_DETAIL headers...]
#               [DEPS targets...] [PRIVATE_DEPS targets...])
# A subsystem's static library. Its public headers are included as "<subsystem>/<header>.hpp"
# through its public root, which holds links to them and to nothing else, and which only the
# targets that link the library see; an include of a subsystem that a target does not link
# fails to compile. By default the public headers are every header of the folder outside
# detail/ that no library defined before it in the folder has claimed; HEADERS names them
# instead (glob patterns relative to the folder) where one folder holds several libraries.
# PUBLIC_DETAIL names detail/ headers that public headers include: they are exported, but
# other subsystems still may not include them themselves (the include-direction check says so).
function(vanto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PUBLIC_DETAIL;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH subsystem ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(subsystem MATCHES "/" OR subsystem MATCHES "^\\.\\.")
    message(FATAL_ERROR "vanto_library(${name}): a library is defined in the top folder of its subsystem under src/")
  endif()

  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_HEADERS})
  else()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    get_property(claimed GLOBAL PROPERTY VANTO_CLAIMED_HEADERS_${subsystem})
    if(claimed)
      list(REMOVE_ITEM headers ${claimed})
    endif()
  endif()
  list(FILTER headers EXCLUDE REGEX "(^|/)detail/")
  set_property(GLOBAL APPEND PROPERTY VANTO_CLAIMED_HEADERS_${subsystem} ${headers})
  foreach(header IN LISTS ARG_PUBLIC_DETAIL)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "vanto_library(${name}): PUBLIC_DETAIL names ${header}, which does not exist")
    endif()
  endforeach()

  # Made afresh at every configure, so that a header that went away is gone from the root too.
  set(roots ${VANTO_INCLUDE_ROOTS}/${name})
  file(REMOVE_RECURSE ${roots})
  foreach(header IN LISTS headers ARG_PUBLIC_DETAIL)
    get_filename_component(folder ${roots}/public/${subsystem}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${roots}/public/${subsystem}/${header} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${roots}/public ${roots}/private)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${roots}/private/${subsystem} SYMBOLIC)

  add_library(${name} STATIC ${ARG_SOURCES})
  if(VANTO_UNITY_LIBRARIES)
    # The clang-tidy gate analyses each unit as a whole, and a unit is what
    # bugprone-suspicious-include exists to find: an include of a .cpp file.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTO_UNITY_LIBRARIES_BATCH}
      UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
    # As in the test programs: GCC takes a file included into its unit for a header, and a
    # coroutine frame holding a type of the file's anonymous namespace for a header's type.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # The private root comes first, so that the library's own headers are always reached there.
  target_include_directories(${name} PRIVATE ${roots}/private PUBLIC ${roots}/public)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vanto_warnings ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES VANTO_PRIVATE_ROOT ${roots}/private)
  if(VANTO_USE_PCH)
    target_precompile_headers(${name} REUSE_FROM vanto_pch_libraries)
  endif()
endfunction()

# vanto_see_internals(TARGET libraries...)
# Lets a test or benchmark program include the detail/ headers of the given libraries'
# subsystems, as their own sources do; other targets that are not vanto libraries are skipped.
function(vanto_see_internals target)
  foreach(library IN LISTS ARGN)
    if(TARGET ${library})
      get_target_property(root ${library} VANTO_PRIVATE_ROOT)
      if(root)
        target_include_directories(${target} PRIVATE ${root})
      endif()
    endif()
  endforeach()
endfunction()

# vanto_test(NAME LABEL SOURCES... DEPS targets... [TIMEOUT seconds] [COST n] [REAPED])
# One GoogleTest program; every TEST becomes a CTest case carrying LABEL (unit, integration, e2e).
# COST has ctest start its cases before cheaper ones when it has no timings of an earlier run.
# REAPED runs each case under vanto_reaping_runner (tests/CMakeLists.txt), which fails it when a
# process it started outlives it.
function(vanto_test name)
  cmake_parse_arguments(ARG "REAPED" "LABEL;TIMEOUT;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(VANTO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTO_UNITY_TESTS_BATCH})
    # GCC takes a test file included into its unit for a header, and a fixture in the file's
    # anonymous namespace, which GoogleTest's TEST_F derives from, for a header's type that
    # every includer would get a copy of. Each file is in exactly one unit, so that is false.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # A test sees the internals of the libraries it names, the public headers of what they
  # link, and the shared test helpers; not the whole source tree.
  vanto_see_internals(${name} ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vanto_warnings)
  if(VANTO_USE_PCH)
    target_precompile_headers(${name} REUSE_FROM vanto_pch_tests)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  if(ARG_REAPED)
    # GoogleTest's discovery runs a program's cases, and lists them, through this command.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR $<TARGET_FILE:vanto_reaping_runner>)
    add_dependencies(${name} vanto_reaping_runner)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
    DISCOVERY_TIMEOUT 60)
endfunction()
