# GoogleTest only when tests are built: a relay-only build needs none of it.
if(TB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# What a hung CTest entry may cost before it is killed: about four times the slowest entry on
# 2 cores (ASan: recovery_test takes 50-80 s, the slowest e2e script 25-35 s).
set(TB_TEST_TIMEOUT 300)
set(TB_E2E_TIMEOUT 150)

# tb_add_test_dir(<dir> NAME <executable> LIBS ... INCLUDES ...)
#
# Every `*_test.cpp` in <dir> goes into ONE test executable per folder (linking dozens of
# sanitized executables cost more than building them). Each file still gets CTest entries
# of its own, run as a process of its own (vorl/testing/test_main.cpp selects the file):
#   <file>              the file's suites, except those whose name ends in "Concurrency"
#   <file>.concurrency  the file's "Concurrency" suites, labelled `concurrency`
# An entry exists only where the file defines such suites, and an entry that selects no test
# fails. Test files are read at configure time, so editing one re-runs the configure step.
# A suite belongs to one file: in one executable the same suite name in two files is one
# suite, which GoogleTest refuses when their fixtures differ; the configure step warns.
#
# In the ThreadSanitizer build (TB_SANITIZE=thread) the executable holds only the files that
# define "Concurrency" suites, and only their `concurrency` entries are registered.
#
# The target `tb_tests` builds every test executable (and what they link), nothing else.
if(NOT TARGET tb_tests)
  add_custom_target(tb_tests)
endif()

function(tb_add_test_dir dir)
  cmake_parse_arguments(ARG "" "NAME" "LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_NAME)
    message(FATAL_ERROR "tb_add_test_dir(${dir}): NAME <executable> is required")
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(exe_sources "")
  set(entries "")
  set(suite_names "")
  set(suite_files "")
  foreach(src IN LISTS test_sources)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
    file(READ "${src}" text)
    # TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P: the first argument is the suite.
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TYPED_)?TEST(_F|_P)?\\([ \t\r\n]*[A-Za-z0-9_]+"
           macros "${text}")
    get_filename_component(file "${src}" NAME)
    set(has_plain OFF)
    set(has_concurrency OFF)
    foreach(macro IN LISTS macros)
      string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${macro}")
      list(FIND suite_names "${suite}" at)
      if(at EQUAL -1)
        list(APPEND suite_names "${suite}")
        list(APPEND suite_files "${file}")
      else()
        list(GET suite_files ${at} other)
        if(NOT other STREQUAL file)
          message(WARNING "test suite ${suite} is defined in both ${other} and ${file} "
                          "(${dir}): give each file's suites names of their own")
        endif()
      endif()
      if(suite MATCHES "Concurrency$")
        set(has_concurrency ON)
      else()
        set(has_plain ON)
      endif()
    endforeach()
    if(TB_SANITIZE STREQUAL "thread")
      set(has_plain OFF)
    endif()
    if(NOT has_plain AND NOT has_concurrency)
      continue()
    endif()
    list(APPEND exe_sources "${src}")
    get_filename_component(name "${src}" NAME_WE)
    if(has_plain)
      add_test(NAME ${name}
               COMMAND ${ARG_NAME} --tb_file=${file} --tb_suites=plain --gtest_brief=1
               WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      list(APPEND entries ${name})
    endif()
    if(has_concurrency)
      add_test(NAME ${name}.concurrency
               COMMAND ${ARG_NAME} --tb_file=${file} --tb_suites=concurrency --gtest_brief=1
               WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      set_tests_properties(${name}.concurrency PROPERTIES LABELS concurrency)
      list(APPEND entries ${name}.concurrency)
    endif()
  endforeach()
  if(NOT exe_sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${exe_sources})
  tb_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} vorl_test_main)
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDES})
  add_dependencies(tb_tests ${ARG_NAME})
  set_tests_properties(${entries} PROPERTIES
    ENVIRONMENT "TB_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${TB_TEST_TIMEOUT})
endfunction()
