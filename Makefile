# Front door: make deps | build | test | test-sanitize | test-tsan | lint | demo | bench | fuzz | package
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps deps-build build lint test test-sanitize test-tsan demo bench fuzz fuzz-long package clean

# Every package: building, the demo, the tests and the tools around them.
deps:
	@bash scripts/deps.sh

# Only what building and the demo need.
deps-build:
	@bash scripts/deps.sh build

build: deps-build
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The naming rule (.clang-tidy) over the folders it holds in.
lint: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null
	@bash scripts/lint.sh $(BUILD) $(JOBS)

# Every test through ctest, then a few seconds of each fuzz target.
test: deps build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10

# Unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DTAMARIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ctest --test-dir build-asan -L unit --output-on-failure -j $(JOBS) --timeout 900

# The data path's tests (engine, adapter, UDP transport, stack, device,
# tunnel servers, and the runtime's join, loop and OS sockets under them)
# once more under ThreadSanitizer, with their real threads.
TSAN_TESTS := copse_base_join_test copse_base_runtime_test copse_base_packet_test copse_net_os_stream_test wireguard_unit_test wireguard_interface_test wireguard_udp_transport_test \
  netstack_core_test netstack_stack_test netstack_stack_threads_test netstack_tcp_socket_test netstack_tcp_conn_test \
  wg_device_test wg_device_close_test tunnel_stream_test tamarin_tunnel_tcp_test tamarin_tunnel_udp_test
empty :=
space := $(empty) $(empty)
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DTAMARIN_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan \
	  -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$' --output-on-failure -j $(JOBS) --timeout 900

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: deps build
	@bash bench/run.sh $(BUILD)

FUZZ_SECONDS ?= 10
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAMARIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz-all
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

fuzz-long:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=600

# The Debian package, tamarin_<version>_<arch>.deb, in the build folder.
package: deps
	@bash packaging/build-deb.sh build-pkg $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-pkg
