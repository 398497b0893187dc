# Mail egress end to end: swaks and Python's smtplib against the agent's
# relays, edge-dev receiving through the tunnel.
tamarin_test(mail_e2e_test SOURCES ${PROJECT_SOURCE_DIR}/tests/mail_e2e_test.cpp
  LIBS copse_wg copse_tunnel nlohmann_json::nlohmann_json LABELS e2e TIMEOUT 600)
add_dependencies(mail_e2e_test edge-dev kestrel-dev tamarin)
