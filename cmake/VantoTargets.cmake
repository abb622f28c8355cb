# Shared helpers for the subsystem libraries, tests and benchmarks.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_library(vanto_warnings INTERFACE)
target_compile_options(vanto_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VANTO_WERROR}>:-Werror>)
# GCC 12's optimizer reports overlapping copies inside std::string's own concatenation
# (GCC bug 105651) wherever a string is built with operator+; the optimized build would
# not compile with warnings as errors for a fault that is not there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vanto_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

# vanto_library(NAME SOURCES... [DEPS targets...])
# A subsystem's static library. Its public headers live at the top of its folder and are
# included as "<subsystem>/<header>.hpp" through the src/ include root.
function(vanto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vanto_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# vanto_test(NAME LABEL SOURCES... DEPS targets...)
# One GoogleTest program; every TEST becomes a CTest case carrying LABEL (unit, integration, e2e).
function(vanto_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vanto_warnings)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
