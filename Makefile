# The README's commands. Everything is set up from a fresh clone: a virtual
# environment in $(VENV), the build tools, the package and its dependencies.

PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# Build folders belong to one environment (one interpreter): the default .venv
# builds into build/wheel, build/dev and build/asan; any other, such as
# VENV=.venv-3.12, into build/wheel-3.12, build/dev-3.12 and build/asan-3.12.
VENV_NAME := $(notdir $(abspath $(VENV)))
BUILD_TAG := $(if $(filter .venv,$(VENV_NAME)),,-$(patsubst .venv-%,%,$(VENV_NAME)))
WHEEL_DIR := build/wheel$(BUILD_TAG)
DEV_DIR := build/dev$(BUILD_TAG)
ASAN_DIR := build/asan$(BUILD_TAG)
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.26" ninja
PYTEST_ARGS ?=
# -Werror for the C++ build; on for the test targets (and so for CI).
VTX_WERROR ?= OFF
CLANG_FORMAT := $(VENV)/bin/clang-format
CLANG_FORMAT_VERSION := 23.1.5
CXX_SOURCES = $(wildcard core/*.cpp core/*/*.cpp core/*/*.hpp)

.PHONY: setup install demo test bench fuzz test-asan dev format format-tool format-check clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

setup: $(PY)
	$(PY) -m pip install -q $(BUILD_TOOLS)
	@# Graphviz lays out the call-graph plot; without it that one test is skipped.
	@command -v neato >/dev/null || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null && \
	  apt-get install -y -qq graphviz >/dev/null 2>&1; } || echo "graphviz not installed: the plot test will be skipped"

# Builds the extension modules (incrementally: the build directory is kept)
# and installs the package with its runtime and test dependencies.
install: setup
	$(PY) -m pip install -q --no-build-isolation -C build-dir=$(WHEEL_DIR) -C cmake.define.VTX_WERROR=$(VTX_WERROR) ".[test]"

demo: install
	$(PY) examples/demo/run.py

test test-asan: VTX_WERROR = ON
test: install
	$(PY) -m pytest $(PYTEST_ARGS)

bench: install
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

# Every fuzz/fuzz_*.py for FUZZ_SECONDS each (not part of test or CI); an
# input that fails is written to build/fuzz/.
FUZZ_SECONDS ?= 60
fuzz: install
	$(PY) -m pip install -q atheris
	@mkdir -p build/fuzz
	@for f in fuzz/fuzz_*.py; do echo "== $$f"; \
	  $(PY) $$f -max_total_time=$(FUZZ_SECONDS) -timeout=20 -artifact_prefix=build/fuzz/ || exit 1; done

# Development build: compiles into build/dev and stages an importable package
# in build/dev/stage (use it with PYTHONPATH=build/dev/stage; build/dev-<tag>
# for VENV=.venv-<tag>).
dev: setup
	cmake -S . -B $(DEV_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTX_WERROR=$(VTX_WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(DEV_DIR)
	cmake --install $(DEV_DIR) --prefix $(DEV_DIR)/stage >/dev/null

# The modules built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole test suite run against them.
test-asan: install
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_SANITIZE=ON -DVTX_WERROR=$(VTX_WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(ASAN_DIR)
	cmake --install $(ASAN_DIR) --prefix $(ASAN_DIR)/stage >/dev/null
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(ASAN_DIR)/stage) $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# C++ layout by .clang-format; Python layout and lint by ruff ([tool.ruff] in
# pyproject.toml) over everything written in Python. Both tools are pinned,
# from the package registry.
RUFF := $(VENV)/bin/ruff
RUFF_VERSION := 0.17.7
PY_SOURCES := tests bench fuzz package outside examples

format-tool: $(PY)
	$(PY) -m pip install -q "clang-format==$(CLANG_FORMAT_VERSION)" "ruff==$(RUFF_VERSION)"

format: format-tool
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
	$(RUFF) format $(PY_SOURCES)
	$(RUFF) check --fix $(PY_SOURCES)

format-check: format-tool
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)
	$(RUFF) format --check $(PY_SOURCES)
	$(RUFF) check $(PY_SOURCES)

clean:
	rm -rf build
