# make demo   build the module and run examples/quickstart.py
# make test   build and run the C++ and Python test suites
# make bench  build and run the benchmarks of bench/ and draw their plots
# make crash  build and run the long crash trials (bench/bench_crash.py)
# Each target installs what it needs first (idempotently).
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= 2

.PHONY: setup build demo test test-cpp test-python typecheck bench crash clean

setup:
	@tools/setup.sh tools/requirements-build.txt tools/requirements-test.txt

build: setup
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation . \
	  -Cbuild-dir=build/py -Ccmake.build-type=Release

demo: build
	$(PY) examples/quickstart.py

test-cpp: setup
	@$(CMAKE) -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DTARN_BUILD_PYTHON=OFF -DTARN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build/cpp -j $(JOBS)
	cd build/cpp && ./tarn_core_tests --gtest_brief=1

test-python: build
	$(PY) -m pytest -q tests/python

# The stubs against the built module, and the examples and the inspector
# against the stubs.
typecheck: build
	$(PY) -m mypy.stubtest tarn_native
	$(PY) -m mypy --strict --cache-dir build/mypy examples python/tarn_cli

test: test-cpp test-python typecheck

bench: build
	@tools/setup.sh tools/requirements-bench.txt
	$(PY) bench/run_all.py

crash: build
	$(PY) bench/bench_crash.py

clean:
	rm -rf build
