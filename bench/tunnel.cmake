# The tunnel benchmarks' load program; bench/tunnel.sh runs them.
add_executable(tunnel_load ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_load.cpp)
target_link_libraries(tunnel_load PRIVATE Threads::Threads)
add_executable(tunnel_splice ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_splice.cpp)
target_link_libraries(tunnel_splice PRIVATE copse_tunnel)
add_executable(tunnel_flows ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_flows.cpp)
target_link_libraries(tunnel_flows PRIVATE copse_wg copse_tunnel)
