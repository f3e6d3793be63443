# The project's commands. Each first installs the Debian packages it needs (only the missing
# ones), then configures and builds what is out of date through the CMake presets.
#
#   make run APP=vellano [ARGS="..."]   the app on the simulated device, in this terminal
#   make test                            every test (host build and device packages)
#   make test-sanitizers                 the suite under AddressSanitizer+UBSan and ThreadSanitizer

APP ?= vellano
ARGS ?=

.PHONY: deps run test test-sanitizers build

deps:
	@bash tools/install-deps.sh

build/%/CMakeCache.txt:
	cmake --preset $* >/dev/null

build: deps build/host/CMakeCache.txt
	cmake --build --preset host

run: deps build/host/CMakeCache.txt
	@cmake --build --preset host --target flipsim >/dev/null
	build/host/flipsim $(APP) $(ARGS)

test: build
	ctest --preset host

test-sanitizers: deps build/host-asan/CMakeCache.txt build/host-tsan/CMakeCache.txt
	cmake --build --preset host-asan
	ctest --preset host-asan
	cmake --build --preset host-tsan
	ctest --preset host-tsan
