# Tests of the tunnel device, the tunnel servers and the development edge.
tamarin_test(tunnel_udp_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel_udp_test.cpp ${PROJECT_SOURCE_DIR}/tamarin/tunnel_udp.cpp
          ${PROJECT_SOURCE_DIR}/copse/tunnel/header.cpp
  LIBS copse_base nlohmann_json::nlohmann_json LABELS unit)
if(TARGET copse_wireguard AND TARGET copse_netstack)
  tamarin_test(tunnel_device_test SOURCES ${PROJECT_SOURCE_DIR}/copse/wg/device_test.cpp
    LIBS copse_wg LABELS unit)
endif()
