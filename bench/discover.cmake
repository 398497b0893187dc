# Discovery's achieved connection-attempt rate (bench/discover.sh).
add_executable(discover_rate ${PROJECT_SOURCE_DIR}/bench/discover_rate.cpp)
target_link_libraries(discover_rate PRIVATE discover)
