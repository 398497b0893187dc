# The user-space stack's benchmarks: netstack_ip_bench here, and one program
# per bench/netstack_tcp_*.cpp (TCP figures). bench/netstack.sh runs them all.
file(GLOB netstack_bench_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/netstack_*.cpp)
foreach(src IN LISTS netstack_bench_src)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE copse_netstack_testing copse_netstack)
endforeach()
