# make demo   build the module and run examples/quickstart.py
# make test   build and run the C++ and Python test suites
# make bench  build and run the benchmarks of bench/ and draw their plots
# make crash  build and run the long crash trials (bench/bench_crash.py)
# make test-asan  both suites with AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz   run each libFuzzer target of tests/fuzz for FUZZ_SECONDS (clang)
# make format-check  clang-format --dry-run -Werror over every C++ source
# WERROR=ON makes compiler warnings errors (CI).
# Each target installs what it needs first (idempotently).
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= 2
WERROR ?= OFF
NINJA_FLAGS = -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja

.PHONY: setup build demo test test-cpp test-python typecheck bench crash clean \
	test-asan test-asan-cpp test-asan-python test-asan-clang fuzz fuzz-build format-check

setup:
	@tools/setup.sh tools/requirements-build.txt tools/requirements-test.txt

build: setup
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation . \
	  -Cbuild-dir=build/py -Ccmake.build-type=Release -Ccmake.define.TARN_WERROR=$(WERROR)

demo: build
	$(PY) examples/quickstart.py

test-cpp: setup
	@$(CMAKE) -S . -B build/cpp $(NINJA_FLAGS) -DTARN_WERROR=$(WERROR) \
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
	@tools/setup_bench_peers.sh
	$(PY) bench/run_all.py

crash: build
	$(PY) bench/bench_crash.py

# ---- Sanitizers and fuzzing ---------------------------------------------------
# Any sanitizer report aborts the process (the builds use
# -fno-sanitize-recover), so a suite passes only without one.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1
# The module is built with g++ into build/asan-py/site, which pytest finds
# before the .venv's own module. CPython is not instrumented: the ASan runtime
# is preloaded, PYTHONMALLOC=malloc lets LeakSanitizer see through Python
# objects, and tools/lsan-python.supp drops the interpreter's own leaks.
ASAN_PY = build/asan-py
PY_SAN_ENV = $(SAN_ENV) LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan-python.supp:print_suppressions=0 \
	PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(ASAN_PY)/site
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=

test-asan-cpp: setup
	@$(CMAKE) -S . -B build/asan-cpp $(NINJA_FLAGS) -DTARN_WERROR=$(WERROR) -DTARN_SANITIZE=ON \
	  -DTARN_BUILD_PYTHON=OFF -DTARN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build/asan-cpp -j $(JOBS)
	cd build/asan-cpp && $(SAN_ENV) ./tarn_core_tests --gtest_brief=1

test-asan-python: setup
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  --upgrade --target $(ASAN_PY)/site . -Cbuild-dir=$(ASAN_PY)/build \
	  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.TARN_SANITIZE=ON \
	  -Ccmake.define.TARN_WERROR=$(WERROR)
	$(PY_SAN_ENV) $(PY) -c "import tarn_native, sys; \
	  sys.exit(0 if tarn_native.__file__.startswith('$(CURDIR)/$(ASAN_PY)/') else 'wrong module: ' + tarn_native.__file__)"
	$(PY_SAN_ENV) $(PY) -m pytest -q -p no:cacheprovider tests/python

test-asan: test-asan-cpp test-asan-python

# One clang build (build/fuzz) holds the fuzz targets and a second
# sanitized build of the C++ suite, which CI runs instead of test-asan-cpp
# to save a build.
fuzz-build:
	@tools/setup.sh --clang tools/requirements-build.txt
	@$(CMAKE) -S . -B build/fuzz $(NINJA_FLAGS) -DCMAKE_CXX_COMPILER=clang++ \
	  -DTARN_WERROR=$(WERROR) -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=ON -DTARN_BUILD_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build/fuzz -j $(JOBS)

test-asan-clang: fuzz-build
	cd build/fuzz && $(SAN_ENV) ./tarn_core_tests --gtest_brief=1

fuzz: fuzz-build
	tools/run_fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS)

# Every C++ file git knows, against .clang-format.
format-check: setup
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
