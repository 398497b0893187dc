add_executable(wireguard_bench ${PROJECT_SOURCE_DIR}/bench/wireguard_bench.cpp)
target_link_libraries(wireguard_bench PRIVATE copse_wireguard)
