# The agent with discovery on, with kestrel-dev and sshd, in a network
# namespace of the test's own (root).
tamarin_test(discover_agent_test SOURCES ${PROJECT_SOURCE_DIR}/tests/discover_agent_test.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json LABELS root)
target_include_directories(discover_agent_test PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(discover_agent_test kestrel-dev tamarin)
