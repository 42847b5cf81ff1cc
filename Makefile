# Entry points of the README: make demo (the main job) and make test (the whole suite).
BUILD    ?= build
# Parallel jobs of builds and ctest: JOBS=N, else CMake's own CMAKE_BUILD_PARALLEL_LEVEL from the
# environment, else one per processor.
JOBS     ?= $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc))
VENV_PY  := $(CURDIR)/.venv/bin/python
CMAKE_FLAGS ?=

.PHONY: setup configure build test test-arm64 test-ft test-wheel-trixie demo bench fuzz sanitize tsan tsan-py lint format clean stub

setup:
	@bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Linux on 64-bit Arm: a Debian arm64 root file system, CPython 3.13 for arm64 and a cross build, then the
# whole suite under qemu-user (scripts/test-arm64; all of its state lives in build-arm64/).
test-arm64: setup
	bash scripts/test-arm64

# The free-threaded CPython 3.13 (3.13t): the interpreter built once from Debian 13's source and cached in
# $XDG_CACHE_HOME/jorv_voice/python3.13t (~/.cache when unset; JORV_FT_DIR), .venv-ft, the build for it in
# build-ft/, an import that must leave the GIL off, then the embedded C++ tests, the pytest files and the
# stress table under PYTHON_GIL=0, and the cp313t wheel (scripts/test-ft).
test-ft: setup
	JOBS=$(JOBS) bash scripts/test-ft

# The manylinux wheel beyond this machine: scripts/check_wheel builds and repairs it, then a Debian 13 amd64
# root file system (no Debian 12 library in it; state in build-wheel-trixie/) installs it into a fresh venv,
# imports it, runs speech through the codec and joins an encrypted room on the host's media server.
test-wheel-trixie: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/check_wheel
	bash scripts/test-wheel-trixie

# The demo needs the module alone (with its type stub, written when it links): not the C++ tests, tools and
# benchmarks that `make build` and `make test` build too.
demo: configure
	cmake --build $(BUILD) --target jorv_voice -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV_PY) examples/demo.py

# The type stub of the module: jorv_voice.pyi beside the built module.
stub: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV_PY) scripts/stubgen.py

bench: build
	bash scripts/bench-packages
	$(VENV_PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	cmake --build $(BUILD) --target bench_all -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python BUILD_DIR=$(CURDIR)/$(BUILD) bash bench/run_all.sh

# Sanitizer build of everything (module and C++ tests) in its own folder. Optimised (with debug info) so
# that the neural-network tests finish in reasonable time under the sanitizers.
sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=address,undefined \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build of the network and room C++ tests in its own folder (the module itself is not
# built: CPython is not instrumented). The transport's tests against the aioquic peer then drive the
# instrumented quic_probe, whose threads send datagrams beside the pool thread.
TSAN_TESTS ?= ^(brenn_|jorv_channels_test)
# tests/tsan.supp: reports that are not about our code (each entry says why).
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp"
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=thread \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-tsan --target network_tests quic_probe -j $(JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'
	JORV_BUILD_DIR=$(CURDIR)/build-tsan $(TSAN_ENV) $(VENV_PY) -m pytest -q tests/test_quic_transport.py

# The module itself under ThreadSanitizer (same build-tsan folder): the Python files of rooms, their streams,
# the awaitables, pools' ends and the thread stress table, on .venv's interpreter (not instrumented; with the
# GIL, whose pthread lock the runtime sees) with the runtime preloaded (tests/CMakeLists.txt) and
# tests/tsan.supp's suppressions. test_room*.py and test_hostile_server.py drive the instrumented room and
# session tools.
TSAN_PY_TESTS ?= ^py_test_(py_room.*|py_stream_reads|room.*|cipher_room|relay_server|hostile_server|frame|end_of_life|pool_life|free_threading)$$
tsan-py: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=thread \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-tsan --target jorv_voice brenn_client_lib_room_tool brenn_client_lib_session_tool -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_PY_TESTS)'

# libFuzzer targets under sanitizers; each runs FUZZ_SECONDS. clang 19: Debian 12's default clang 14 cannot
# compile asio's coroutines (no template named 'awaitable').
FUZZ_SECONDS ?= 60
FUZZ_CC  ?= clang-19
FUZZ_CXX ?= clang++-19
fuzz: setup
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DJORV_FUZZ=ON -DJORV_SANITIZE=address,undefined -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzz_all -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run_all.sh build-fuzz

# clang-tidy with the checks of .clang-tidy over every C++ translation unit; any finding fails. Its own
# clang configuration (compile commands only; nothing is built). clang-tidy 22 (Debian 12's security
# updates) rather than 19: it leaves the system headers' code unmatched, which makes a run about three
# times faster (2 jobs: about 9 minutes for the tree, 38 with clang-tidy 19).
LINT_TIDY ?= 22
LINT_JOBS ?= $(JOBS)
lint: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(VENV_PY) > /dev/null
	run-clang-tidy-$(LINT_TIDY) -p build-lint -j $(LINT_JOBS) -quiet '\.cpp$$'

# clang-format 19 (.clang-format) on the lines changed since FORMAT_BASE, the point where this branch left
# main: a change is formatted, the rest of the tree is not rewritten. FORMAT_BASE=<rev> picks another start.
FORMAT_BASE ?= $(shell git merge-base HEAD main 2>/dev/null || echo HEAD)
format:
	git clang-format-19 --binary clang-format-19 --extensions cpp,hpp $(FORMAT_BASE) || [ $$? -eq 1 ]  # 1: files changed

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-lint build-wheel build-arm64 build-ft build-wheel-ft build-wheel-tools build-wheel-trixie
