# Every `*_test.cpp` becomes one test executable with two CTest entries:
#   <name>              every test except the concurrency suites
#   <name>.concurrency  the suites whose name ends in "Concurrency", labelled `concurrency`
# The ThreadSanitizer build runs only the label; the ASan/UBSan build runs both.
function(tb_add_test_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    tb_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-*Concurrency.* --gtest_brief=1
             WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    add_test(NAME ${name}.concurrency COMMAND ${name} --gtest_filter=*Concurrency.* --gtest_brief=1
             WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(${name}.concurrency PROPERTIES LABELS concurrency)
    set_tests_properties(${name} ${name}.concurrency PROPERTIES
      ENVIRONMENT "TB_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 900)
  endforeach()
endfunction()
