# Project-wide helpers.

# Warnings for our own code only.
set(PLOVEX_WARNINGS -Wall -Wextra -Werror)
# A clang build also checks the lock annotations (common/thread_annotations.h), so a
# clang tree doubles as the thread safety check of the files it compiles.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND PLOVEX_WARNINGS -Wthread-safety)
endif()

# plovex_library(name SOURCES ... DEPS ...)
function(plovex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PLOVEX_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# plovex_test(name SOURCES ... DEPS ... [LABELS ...])
# Registers one GoogleTest binary with CTest. Tests run from the build directory and
# find the agent binary through PLOVEX_AGENT_BIN and test data through PLOVEX_SOURCE_DIR.
function(plovex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PLOVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PLOVEX_AGENT_BIN=${PROJECT_BINARY_DIR}/bin/plovex-print-agent-service;PLOVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};PLOVEX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
