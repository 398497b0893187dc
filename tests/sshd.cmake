# The agent with its SSH server, reached with OpenSSH's client.
tamarin_test(ssh_agent_test SOURCES ${PROJECT_SOURCE_DIR}/tests/ssh_agent_test.cpp LIBS copse_testing LABELS e2e)
target_include_directories(ssh_agent_test PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(ssh_agent_test tamarin)
