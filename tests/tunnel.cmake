# Tests of the tunnel device, the tunnel servers and the development edge.
tamarin_test(tunnel_udp_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel_udp_test.cpp ${PROJECT_SOURCE_DIR}/tamarin/tunnel_udp.cpp
          ${PROJECT_SOURCE_DIR}/copse/tunnel/header.cpp
  LIBS copse_base nlohmann_json::nlohmann_json LABELS unit)
# The peer logic alone, on a fake engine: it does not wait for the stack.
tamarin_test(tunnel_device_test
  SOURCES ${PROJECT_SOURCE_DIR}/copse/wg/device_test.cpp ${PROJECT_SOURCE_DIR}/copse/wg/device_peers.cpp
          ${PROJECT_SOURCE_DIR}/copse/wg/keys.cpp
  LIBS copse_base PkgConfig::SODIUM LABELS unit)
