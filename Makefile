# The two commands a newcomer needs:
#   make test   installs what is missing, builds, runs every test
#   make demo   installs what is missing, builds, runs the demo
.PHONY: deps build test demo sanitize libcxx fuzz bench package clean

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
	rm -rf build build-sanitize build-libcxx build-fuzz build-package build-package-*
