# The two commands a newcomer needs:
#   make test   installs what is missing, builds, runs every test
#   make demo   installs what is missing, builds, runs the demo
.PHONY: deps build test demo sanitize libcxx arm64 fuzz bench package clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

demo: build
	bash tools/demo/run-demo.sh

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

libcxx: deps
	cmake --preset libcxx
	cmake --build --preset libcxx -j $(JOBS)
	ctest --preset libcxx

# The host for arm64: cross-built with warnings as errors, its tests and the differential of its
# JSON loops run under qemu (scripts/install-arm64-deps.sh, scripts/test-arm64.sh).
arm64:
	bash scripts/install-deps.sh --arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS) --target plovane-native-host host_tests host_json_loops_tests host_e2e_tests bench_host_json
	bash scripts/test-arm64.sh

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	bash fuzz/run-all.sh 30

bench: build
	bash bench/run-all.sh

# The plovane-safari tarball with a module per architecture, in build/package/.
package: deps
	bash scripts/make-package.sh

clean:
	rm -rf build build-sanitize build-libcxx build-arm64 build-fuzz build-package build-package-*
