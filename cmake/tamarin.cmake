# tamarin_test(NAME SOURCES a.cpp b.cpp LIBS lib... LABELS unit|e2e|root|long [TIMEOUT s])
# One gtest binary registered as one ctest test with its labels.
function(tamarin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TAMARIN_BIN=${CMAKE_BINARY_DIR}/bin;TAMARIN_SOURCE=${CMAKE_SOURCE_DIR}")
endfunction()
