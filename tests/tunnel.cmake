# Tests of the tunnel device, the tunnel servers and the development edge.
# Included by tests/CMakeLists.txt, after every library and program exists.
tamarin_test(tunnel_udp_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel_udp_test.cpp ${PROJECT_SOURCE_DIR}/tamarin/tunnel_udp.cpp
          ${PROJECT_SOURCE_DIR}/copse/tunnel/header.cpp
  LIBS copse_base nlohmann_json::nlohmann_json LABELS unit)
# The peer logic alone, on a fake engine: it does not wait for the stack.
tamarin_test(tunnel_device_test
  SOURCES ${PROJECT_SOURCE_DIR}/copse/wg/device_test.cpp ${PROJECT_SOURCE_DIR}/copse/wg/device_peers.cpp
          ${PROJECT_SOURCE_DIR}/copse/wg/keys.cpp
  LIBS copse_base PkgConfig::SODIUM LABELS unit)

# End to end: the agent, kestrel-dev and edge-dev as processes on loopback.
if(TARGET edge-dev)
  tamarin_test(edge_e2e_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_e2e_test.cpp ${PROJECT_SOURCE_DIR}/copse/wg/keys.cpp
    LIBS copse_base PkgConfig::SODIUM OpenSSL::Crypto LABELS e2e TIMEOUT 900)
  foreach(bin edge-dev kestrel-dev tamarin)
    if(TARGET ${bin})
      add_dependencies(edge_e2e_test ${bin})
    endif()
  endforeach()
endif()

# wireguard-go with the kernel's TCP/IP as the edge (root: a namespace and a TUN).
if(TARGET edge-dev)
  tamarin_test(edge_wggo_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_wggo_test.cpp ${PROJECT_SOURCE_DIR}/copse/wg/keys.cpp
    LIBS copse_base PkgConfig::SODIUM LABELS root TIMEOUT 600)
  foreach(bin kestrel-dev tamarin)
    if(TARGET ${bin})
      add_dependencies(edge_wggo_test ${bin})
    endif()
  endforeach()
endif()

tamarin_test(tunnel_tcp_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel_tcp_test.cpp ${PROJECT_SOURCE_DIR}/tamarin/tunnel_tcp.cpp
  LIBS copse_tunnel LABELS unit)

# edge-dev's mail port, dialled through our own device as the agent would.
if(TARGET edge-dev)
  tamarin_test(edge_mail_test SOURCES ${PROJECT_SOURCE_DIR}/tests/edge_mail_test.cpp
    LIBS copse_wg copse_tunnel LABELS e2e)
  add_dependencies(edge_mail_test edge-dev)
endif()

# The device on the real engine and stack.
if(TARGET copse_wireguard AND TARGET copse_netstack)
  tamarin_test(tunnel_device_close_test SOURCES ${PROJECT_SOURCE_DIR}/copse/wg/device_close_test.cpp
    LIBS copse_wg LABELS unit)
endif()

if(TARGET tamarin_agent AND TARGET copse_testing)
  tamarin_test(tunnel_agent_test SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel_agent_test.cpp
    LIBS tamarin_agent copse_testing LABELS unit)
endif()
