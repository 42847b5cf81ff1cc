# Entry points of the README: make demo (the main job) and make test (the whole suite).
BUILD    ?= build
JOBS     ?= $(shell nproc)
VENV_PY  := $(CURDIR)/.venv/bin/python
CMAKE_FLAGS ?=

.PHONY: setup configure build test demo bench fuzz sanitize tsan clean stub

setup:
	@bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV_PY) examples/demo.py

# The type stub of the module: jorv_voice.pyi beside the built module.
stub: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV_PY) scripts/stubgen.py

bench: build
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
# built: CPython is not instrumented).
TSAN_TESTS ?= ^(brenn_|jorv_network_)
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORV_SANITIZE=thread \
	  -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-tsan --target network_tests -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# libFuzzer targets (clang) under sanitizers; each runs FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DJORV_FUZZ=ON -DJORV_SANITIZE=address,undefined -DPython_EXECUTABLE=$(VENV_PY) $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzz_all -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run_all.sh build-fuzz

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-wheel
