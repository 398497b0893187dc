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

# tamarin_fuzz(NAME SOURCES a.cpp LIBS lib...): a libFuzzer target, built only
# with -DTAMARIN_FUZZ=ON under clang; `make fuzz` runs each one briefly.
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
function(tamarin_fuzz name)
  if(NOT TAMARIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz-all ${name})
endfunction()

# tamarin_platform_files(VAR): keeps, of the sources listed in VAR, those of
# the platform being built for. A platform service is one interface with a
# file per platform behind it (NAME_linux.cpp, NAME_windows.cpp); the build
# picks the file, so no source tests which operating system it is for.
function(tamarin_platform_files var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
