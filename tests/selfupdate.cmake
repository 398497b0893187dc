# Self-update end to end: the agent built twice with a release server on a
# fixed loopback address, once as the running version and once as the next
# release (patch number + 1), so build/bin/tamarin is never touched.
set(TAMARIN_TEST_RELEASE_SERVER "http://127.31.8.12:18612" CACHE STRING
  "release server of the self-update test builds (a loopback address)")
if(TAMARIN_VERSION MATCHES "^v([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  math(EXPR selfupdate_next_patch "${CMAKE_MATCH_3} + 1")
  set(selfupdate_next "v${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${selfupdate_next_patch}")
  tamarin_program(tamarin_selfupdate_current "${TAMARIN_VERSION}" "${TAMARIN_TEST_RELEASE_SERVER}")
  tamarin_program(tamarin_selfupdate_next "${selfupdate_next}" "${TAMARIN_TEST_RELEASE_SERVER}")
  # A stand-in for the next release that lists the descriptors it was handed.
  add_executable(selfupdate_fd_probe ${PROJECT_SOURCE_DIR}/tests/selfupdate_fd_probe.cpp)
  target_compile_definitions(selfupdate_fd_probe PRIVATE NEXT_VERSION="${selfupdate_next}")
  set_target_properties(tamarin_selfupdate_current tamarin_selfupdate_next selfupdate_fd_probe PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tamarin_test(selfupdate_restart_test SOURCES ${PROJECT_SOURCE_DIR}/tests/selfupdate_restart_test.cpp
    LIBS PkgConfig::TESTS_HTTPLIB Threads::Threads LABELS e2e TIMEOUT 300)
  target_include_directories(selfupdate_restart_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(selfupdate_restart_test PRIVATE CURRENT_VERSION="${TAMARIN_VERSION}"
    NEXT_VERSION="${selfupdate_next}" RELEASE_SERVER="${TAMARIN_TEST_RELEASE_SERVER}"
    DEFAULT_RELEASE_SERVER="${TAMARIN_RELEASE_SERVER}")
  add_dependencies(selfupdate_restart_test tamarin_selfupdate_current tamarin_selfupdate_next selfupdate_fd_probe
    kestrel-dev tamarin)
else()
  message(STATUS "self-update restart test left out: ${TAMARIN_VERSION} is not a release version")
endif()
