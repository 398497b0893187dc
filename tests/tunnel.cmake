# Tests of the development edge against the agent (the tunnel servers' own
# tests are in tamarin/). Included by tests/CMakeLists.txt, after every
# library and program exists.
# End to end: the agent, kestrel-dev and edge-dev as processes on loopback.
tamarin_test(edge_e2e_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_e2e_test.cpp
  LIBS copse_wg copse_tunnel OpenSSL::Crypto LABELS e2e TIMEOUT 900)
add_dependencies(edge_e2e_test edge-dev kestrel-dev tamarin)

# Cut streams reset their peers: the agent stopping, an edge leaving, a target resetting.
tamarin_test(edge_cut_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_cut_test.cpp
  LIBS copse_wg copse_tunnel LABELS e2e TIMEOUT 600)
add_dependencies(edge_cut_test edge-dev kestrel-dev tamarin)

# edge-dev's mail port, dialled through our own device as the agent would.
tamarin_test(edge_mail_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_mail_test.cpp
  LIBS copse_wg copse_tunnel LABELS e2e)
add_dependencies(edge_mail_test edge-dev)

# wireguard-go with the kernel's TCP/IP as the edge (root: a namespace and a TUN).
tamarin_test(edge_wggo_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_wggo_test.cpp
  LIBS copse_wg copse_tunnel LABELS root TIMEOUT 600)
add_dependencies(edge_wggo_test kestrel-dev tamarin)

# The status endpoint of a running agent, read by prometheus_client.
tamarin_test(status_e2e_test SOURCES ${PROJECT_SOURCE_DIR}/tests/status_e2e_test.cpp
  LIBS copse_wg copse_tunnel LABELS e2e TIMEOUT 300)
target_compile_definitions(status_e2e_test PRIVATE TAMARIN_VERSION="${TAMARIN_VERSION}")
add_dependencies(status_e2e_test edge-dev kestrel-dev tamarin)

# edge-dev's command-line stream client, each direction ending on its own.
tamarin_test(edge_dev_stream_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_dev_stream_test.cpp
  LIBS copse_wg copse_tunnel LABELS e2e TIMEOUT 600)
add_dependencies(edge_dev_stream_test edge-dev kestrel-dev tamarin)

# Streams checked byte for byte and by their ending, in every half-close
# order, many at once, through a lossy relay; edge-dev and (root)
# wireguard-go with the kernel's TCP/IP as the edge.
tamarin_test(stream_integrity_test SOURCES ${PROJECT_SOURCE_DIR}/tests/stream_integrity_test.cpp
  LIBS copse_wg copse_tunnel LABELS long TIMEOUT 3600)
add_dependencies(stream_integrity_test edge-dev kestrel-dev tamarin tunnel_load)
