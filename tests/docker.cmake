# Container listing against a real Docker Engine, and the agent end to end
# with it (root: dockerd in namespaces of its own).
tamarin_test(docker_engine_test SOURCES ${PROJECT_SOURCE_DIR}/tests/docker_engine_test.cpp
  LIBS copse_docker LABELS root TIMEOUT 600)
target_compile_options(docker_engine_test PRIVATE -Wno-missing-field-initializers)
add_dependencies(docker_engine_test tamarin kestrel-dev)
