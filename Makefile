# The project's commands. Each first installs the Debian packages it needs (only the missing
# ones: the ARM toolchain only where packages are built or the package tools tested), then
# configures and builds what is out of date through the CMake presets.
#
#   make run APP=vellano [ARGS="..."]   the app on the simulated device, in this terminal
#   make run APP=vellano FAP=1           the same with the device package dist/vellano.fap emulated
#   make test                            every test (host build and device packages)
#   make fap                             the device packages in dist/, with their sizes and stack use
#   make test-sanitizers                 the suite under AddressSanitizer+UBSan and ThreadSanitizer
#   make fuzz [FUZZ_SECONDS=60]          each libFuzzer target, growing the corpus in fuzz/corpus
#   make bench                           the benchmarks, Release build (about 6 minutes)
#   make soak                            the long load tests (about ten minutes)
#   make coverage                        line coverage of the scenarios: both packages on the
#                                        emulated cores and the host build, build/coverage/html
#   make docs                            regenerate docs/reference/cli.md, docs/man/flipsim.1 and
#                                        docs/completion/flipsim.bash from flipsim's tables
#   make install [PREFIX=/usr/local]     PREFIX/bin/flipsim, its man page and bash completion

APP ?= vellano
ARGS ?=
# Tests mostly wait on simulated time; a few more jobs than cores keeps a small machine busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
# A failing test prints what it wrote, whole: ctest keeps only the first 300 kB of it otherwise,
# and a sanitizer's report (a ThreadSanitizer race with its stacks) comes at the end.
CTEST_FLAGS = --output-on-failure --test-output-size-failed 8388608
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# The builds below are CMake's own makes; their "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: deps deps-host deps-test deps-device deps-fuzz deps-all-tests run test test-sanitizers \
	build fuzz bench soak fap coverage docs install

deps:
	@bash tools/install-deps.sh

deps-host deps-test deps-device deps-fuzz:
	@bash tools/install-deps.sh $(@:deps-%=%)

# What the tests need, in one go and before anything is configured or built: the host group,
# the test tools and the device toolchain (the package tests and the assembled fixtures).
deps-all-tests:
	@bash tools/install-deps.sh host test device

# A tree counts as configured once CMake has generated its Makefile, which a failed configure
# never writes; the configure starts afresh, so a cache left by a failed one is not reused.
build/%/Makefile:
	cmake --fresh --preset $* >/dev/null

build: deps-host build/host/Makefile
	cmake --build --preset host

run: deps-host build/host/Makefile $(if $(FAP),fap)
	cmake --build --preset host --target flipsim
	build/host/flipsim $(APP) $(if $(FAP),--fap dist/$(APP).fap) $(ARGS)

docs: deps-host build/host/Makefile
	cmake --build --preset host --target docs

install: deps-host build/host/Makefile
	cmake --build --preset host --target flipsim
	cmake --install build/host --prefix $(PREFIX)

fap: deps-device build/device/Makefile
	cmake --build --preset device
	@cat build/device/report/*.txt

test: deps-all-tests build fap
	ctest --preset host -j $(TEST_JOBS) $(CTEST_FLAGS)
	ctest --preset device $(CTEST_FLAGS)

test-sanitizers: deps-all-tests build/host-asan/Makefile build/host-tsan/Makefile
	cmake --build --preset host-asan
	ctest --preset host-asan -j $(TEST_JOBS) $(CTEST_FLAGS)
	cmake --build --preset host-tsan
	ctest --preset host-tsan -j $(TEST_JOBS) $(CTEST_FLAGS)

fuzz: deps-host deps-fuzz build/fuzz/Makefile
	cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh build/fuzz

# Each program ends with its figures (unit and meaning) and the ratios the README quotes, from
# that same run; the time each took is printed after it.
BENCHES = bench_pure bench_device bench_terminal bench_fap bench_line bench_pattern bench_report bench_gdb bench_run

bench: deps-host build/release/Makefile fap
	cmake --build --preset release --target benchmarks
	@echo "make bench: $(words $(BENCHES)) programs, about 6 minutes in all (bench_device 3.2," \
		"bench_fap 1.6, the others seconds to a few tens of seconds each); the load average is" \
		"printed before and after each, since the end-to-end figures move with it"
	@all=$$(date +%s); for b in $(BENCHES); do \
		start=$$(date +%s); echo "== $$b (load $$(cut -d' ' -f1 /proc/loadavg))"; \
		build/release/bench/$$b || exit 1; \
		echo "== $$b took $$(( $$(date +%s) - start )) s (load $$(cut -d' ' -f1 /proc/loadavg))"; \
	done; echo "make bench: took $$(( $$(date +%s) - all )) s"

soak: build
	FLIPSIM_SOAK=1 build/host/tests/load/load_tests
	FLIPSIM_SOAK=1 build/host/tests/load/vellano_load_tests

# The apps' scenarios on their packages give one tracefile (flipsim test --coverage: the apps'
# own lines, each count summed over the runs); the host build's counts come from GCC's own
# coverage. One report, the lines of each test name ("vellano", "corvash" for the packages,
# "host" for the host build) shown apart, so a line only one build runs stands out.
coverage: deps-all-tests build fap build/host-coverage/Makefile
	rm -rf build/coverage
	mkdir -p build/coverage
	build/host/flipsim test --fap --coverage build/coverage/package.info \
		vellano/scenarios corvash/scenarios
	cmake --build --preset host-coverage
	find build/host-coverage -name '*.gcda' -delete
	ctest --preset host-coverage -LE fap -j $(TEST_JOBS) $(CTEST_FLAGS)
	lcov -q --capture --directory build/host-coverage --test-name host -o build/coverage/host-all.info
	lcov -q --extract build/coverage/host-all.info '$(CURDIR)/vellano/*' '$(CURDIR)/corvash/*' \
		-o build/coverage/host-apps.info
	lcov -q --remove build/coverage/host-apps.info '*/tests/*' -o build/coverage/host.info
	genhtml -q --show-details --output-directory build/coverage/html \
		build/coverage/package.info build/coverage/host.info
	@echo "coverage report: build/coverage/html/index.html"
