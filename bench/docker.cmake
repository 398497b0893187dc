add_executable(docker_bench ${PROJECT_SOURCE_DIR}/bench/docker_bench.cpp)
target_link_libraries(docker_bench PRIVATE copse_docker copse_testing)
