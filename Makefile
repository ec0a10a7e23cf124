# The README's commands. Everything is set up from a fresh clone: a virtual
# environment in $(VENV), the build tools, the package, the stand-ins and their
# dependencies, each at the version constraints.txt pins.

PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# The Pythons CI tests (.ci/run's VERSIONS; requires-python in pyproject.toml).
# Anything that runs an interpreter first stops on another, naming it.
PYTHON_VERSIONS := 3.11 3.12 3.13
comma := ,
# "3.X /path/to/python" of an interpreter; empty when it does not run.
version_of = $$($(1) -c 'import sys; print("%d.%d" % sys.version_info[:2], sys.executable)' 2>/dev/null)
check_python = found=$(call version_of,$(1)); \
  case " $(PYTHON_VERSIONS) " in *" $${found%% *} "*) ;; *) \
  if [ -n "$$found" ]; then what="is Python $${found%% *} ($${found\#* })"; else what="does not run"; fi; \
  echo "$(1) $$what: the vantorix core supports Python $(subst $() ,$(comma) ,$(PYTHON_VERSIONS));" \
    "name one with PYTHON=, such as PYTHON=/path/to/python3.12 VENV=.venv-3.12" >&2; \
  exit 1;; esac
# -Werror for the C++ build, ON or OFF. On for every target, so that test, demo,
# bench and fuzz share one build and CI's; OFF (say, for a compiler that warns
# where CI's does not) builds in folders of its own, so switching never
# recompiles everything.
VTX_WERROR ?= ON
# Build folders belong to one environment (one interpreter) and configuration:
# the default .venv builds into build/wheel, build/dev and build/asan; any other,
# such as VENV=.venv-3.12, into build/wheel-3.12, build/dev-3.12 and
# build/asan-3.12; VTX_WERROR=OFF adds -nowerror (build/wheel-nowerror).
VENV_NAME := $(notdir $(abspath $(VENV)))
BUILD_TAG := $(if $(filter .venv,$(VENV_NAME)),,-$(patsubst .venv-%,%,$(VENV_NAME)))$(if $(filter ON,$(VTX_WERROR)),,-nowerror)
WHEEL_DIR := build/wheel$(BUILD_TAG)
DEV_DIR := build/dev$(BUILD_TAG)
ASAN_DIR := build/asan$(BUILD_TAG)
# The open ranges (pybind11: as build-system.requires in pyproject.toml and the
# check in CMakeLists.txt); constraints.txt pins what is installed.
BUILD_TOOLS := "scikit-build-core>=1.0" "pybind11>=3.1,<3.2" "cmake>=3.26" ninja
# Every pip call, build isolation included, installs the versions CI last passed with.
export PIP_CONSTRAINT := $(abspath constraints.txt)
PIP := $(PY) -m pip
PYTEST_ARGS ?=
CLANG_FORMAT := $(VENV)/bin/clang-format
CLANG_FORMAT_VERSION := 23.1.5
CXX_SOURCES = $(wildcard core/*.cpp core/*/*.cpp core/*/*.hpp tests/cpp/*.cpp tests/cpp/*.hpp fuzz/*.cpp)

.PHONY: check-venv setup install demo test bench fuzz fuzz-compiler test-asan dev format format-tool format-check constraints clean

$(PY):
	@$(call check_python,$(PYTHON))
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# A PYTHON named on the command line or in the environment must be the Python
# $(VENV) was made with: an existing environment of another version would
# otherwise be used silently.
PYTHON_GIVEN := $(filter command% environment%,$(origin PYTHON))
check_venv_python = want=$(call version_of,$(PYTHON)); want=$${want%% *}; have=$(call version_of,$(PY)); \
  [ "$$want" = "$${have%% *}" ] || { \
  echo "$(VENV) holds Python $${have%% *} ($${have\#* }), not the Python $$want of PYTHON=$(PYTHON):" \
    "name an environment of its own, such as VENV=.venv-$$want, or remove $(VENV)" >&2; \
  exit 1; }
# A recipe line: the check above, for a PYTHON that was given.
check_given_python = $(if $(PYTHON_GIVEN),@$(call check_python,$(PYTHON)); $(call check_venv_python))

# Stamps of what is installed into $(VENV) from this build folder's sources:
# each is remade (and what follows it reinstalled) only when one of its inputs is
# newer, so a target run again with nothing changed goes straight to its work. A
# new environment (its pyvenv.cfg) or `make clean` makes them all again.
STAMP_DIR := $(WHEEL_DIR)/stamps
TOOLS_STAMP := $(STAMP_DIR)/build-tools
REQUIREMENTS_STAMP := $(STAMP_DIR)/requirements
WHEEL_STAMP := $(STAMP_DIR)/package
STANDINS_STAMP := $(STAMP_DIR)/standins
# Folders count as inputs too: a file added, removed or renamed changes its folder.
sources_of = $(shell find $(1) -name __pycache__ -prune -o -print)
# What the wheel is built from (tests/cpp: the C++ tests built with it).
WHEEL_INPUTS = $(call sources_of,core package tests/cpp) CMakeLists.txt pyproject.toml constraints.txt Makefile
STANDINS_INPUTS = $(call sources_of,outside)
# A stamp takes the time its recipe began: an edit made while it runs counts as newer.
stamp_begin = @mkdir -p $(@D) && touch $@.new
stamp_end = @mv $@.new $@

# The interpreter checks, before anything is installed into $(VENV).
check-venv: $(PY)
	@$(call check_python,$(PY))
	$(check_given_python)

$(VENV)/pyvenv.cfg: | $(PY)

setup: check-venv $(TOOLS_STAMP)
	@# Graphviz lays out the call-graph plot; without it that one test is skipped.
	@command -v neato >/dev/null || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null && \
	  apt-get install -y -qq graphviz >/dev/null 2>&1; } || echo "graphviz not installed: the plot test will be skipped"

$(TOOLS_STAMP): $(VENV)/pyvenv.cfg constraints.txt Makefile | check-venv
	$(stamp_begin)
	$(PIP) install -q $(BUILD_TOOLS)
	$(stamp_end)

# Installs the dependencies of the package, its tests and the stand-ins; builds
# the package's wheel (incrementally: the build directory is kept; -v shows the
# compile as it goes) and installs it, then the stand-ins. The two wheels list
# disjoint files, so either order works for them; the stand-ins follow every
# install of the package for an environment made when the package's wheel still
# held them, whose replacement removes every file its old list names, theirs
# included.
install: setup $(STANDINS_STAMP)

$(REQUIREMENTS_STAMP): $(TOOLS_STAMP) pyproject.toml outside/pyproject.toml constraints.txt .ci/constraints.py
	$(stamp_begin)
	set -f; $(PIP) install -q $$($(PY) .ci/constraints.py requirements)
	$(stamp_end)

$(WHEEL_STAMP): $(TOOLS_STAMP) $(WHEEL_INPUTS) | $(REQUIREMENTS_STAMP)
	$(stamp_begin)
	rm -rf $(WHEEL_DIR)/dist
	$(PIP) wheel -v --no-deps --no-build-isolation -C build-dir=$(WHEEL_DIR) \
	  -C cmake.define.VTX_WERROR=$(VTX_WERROR) -C cmake.define.VTX_CXX_TESTS=ON -w $(WHEEL_DIR)/dist .
	$(PIP) install -q --no-deps --force-reinstall $(WHEEL_DIR)/dist/vantorix-*.whl
	$(stamp_end)

$(STANDINS_STAMP): $(WHEEL_STAMP) $(STANDINS_INPUTS)
	$(stamp_begin)
	$(PIP) install -q --no-deps --no-build-isolation ./outside
	$(stamp_end)

demo: install
	$(PY) examples/demo/run.py

# The C++ tests of the plain pieces (tests/cpp, built with the wheel), then pytest.
test: install
	$(WHEEL_DIR)/tests/cpp/vtx_cpp_tests
	$(PY) -m pytest $(PYTEST_ARGS)

bench: install
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

# Every fuzz harness for FUZZ_SECONDS each (not part of test or CI): the C++
# ones first, fuzz/fuzz_*.cpp with libFuzzer and the sanitizers (clang++; as
# root on Debian, make installs clang), keeping what they learnt in
# build/fuzz/<name>.corpus; then fuzz/fuzz_*.py with atheris. An input that
# fails is written to build/fuzz/.
FUZZ_SECONDS ?= 60
# Wheels only (building atheris needs libFuzzer's sources); pinned in constraints.txt.
FUZZ_TOOLS := atheris
CLANGXX ?= clang++
FUZZ_CXXFLAGS := -std=c++20 -g -O1 -Wall -Wextra -Wold-style-cast -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Icore -Itests/cpp
FUZZ_CPP := build/fuzz/fuzz_gds_bytes

fuzz: install $(FUZZ_CPP)
	$(PIP) install -q --only-binary :all: $(FUZZ_TOOLS)
	@for f in $(FUZZ_CPP); do echo "== $$f"; mkdir -p $$f.corpus; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=20 -artifact_prefix=build/fuzz/ $$f.corpus || exit 1; done
	@for f in fuzz/fuzz_*.py; do echo "== $$f"; \
	  $(PY) $$f -max_total_time=$(FUZZ_SECONDS) -timeout=20 -artifact_prefix=build/fuzz/ || exit 1; done

build/fuzz/fuzz_gds_bytes: fuzz/fuzz_gds_bytes.cpp core/spatiora/gds_bytes.cpp core/spatiora/gds_bytes.hpp tests/cpp/gds_writer.hpp
	@$(MAKE) --no-print-directory fuzz-compiler
	@mkdir -p $(@D)
	$(CLANGXX) $(FUZZ_CXXFLAGS) -o $@ fuzz/fuzz_gds_bytes.cpp core/spatiora/gds_bytes.cpp

# A C++ compiler that links libFuzzer and the sanitizers: CLANGXX, else
# Debian's clang (with its runtime libraries) when run as root.
FUZZ_PROBE = printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' | \
  $(CLANGXX) -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
fuzz-compiler:
	@$(FUZZ_PROBE) || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null && [ "$(CLANGXX)" = clang++ ] && \
	  echo "installing clang (Debian) for the C++ fuzz harnesses" && apt-get update -qq >/dev/null && \
	  apt-get install -y -qq --install-recommends clang >/dev/null 2>&1 && $(FUZZ_PROBE); } || { \
	  echo "make fuzz needs a clang++ that links -fsanitize=fuzzer,address,undefined: install clang with its" \
	    "runtime libraries (Debian: apt-get install clang libclang-rt-<version>-dev), or name one with CLANGXX=" >&2; \
	  exit 1; }

# Development build: compiles into $(DEV_DIR) and stages an importable whole,
# the package and the stand-ins, in $(DEV_DIR)/stage (use it with PYTHONPATH=;
# the last line says which); the C++ tests are $(DEV_DIR)/tests/cpp/vtx_cpp_tests.
dev: setup
	cmake -S . -B $(DEV_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTX_WERROR=$(VTX_WERROR) -DVTX_CXX_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(DEV_DIR)
	cmake --install $(DEV_DIR) --prefix $(DEV_DIR)/stage >/dev/null
	cmake --install $(DEV_DIR) --prefix $(DEV_DIR)/stage --component standins >/dev/null
	@echo "staged: PYTHONPATH=$(DEV_DIR)/stage $(PY) ..."

# The modules and the C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and every test run against them.
test-asan: install
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_SANITIZE=ON -DVTX_WERROR=$(VTX_WERROR) -DVTX_CXX_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(ASAN_DIR)
	cmake --install $(ASAN_DIR) --prefix $(ASAN_DIR)/stage >/dev/null
	cmake --install $(ASAN_DIR) --prefix $(ASAN_DIR)/stage --component standins >/dev/null
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(ASAN_DIR)/tests/cpp/vtx_cpp_tests
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(ASAN_DIR)/stage) $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# C++ layout by .clang-format; Python layout and lint by ruff ([tool.ruff] in
# pyproject.toml) over everything written in Python. Both tools are pinned,
# from the package registry.
RUFF := $(VENV)/bin/ruff
RUFF_VERSION := 0.17.7
PY_SOURCES := tests bench fuzz package outside examples .ci

format-tool: $(PY)
	$(check_given_python)
	$(PIP) install -q "clang-format==$(CLANG_FORMAT_VERSION)" "ruff==$(RUFF_VERSION)"

format: format-tool
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
	$(RUFF) format $(PY_SOURCES)
	$(RUFF) check --fix $(PY_SOURCES)

format-check: format-tool
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)
	$(RUFF) format --check $(PY_SOURCES)
	$(RUFF) check $(PY_SOURCES)

# Rewrites constraints.txt: the build tools, the fuzz tools and the requirements
# resolved from their open ranges, in a fresh environment for each Python CI runs.
constraints:
	@$(call check_python,$(PYTHON))
	$(PYTHON) .ci/constraints.py freeze constraints.txt --tools $(BUILD_TOOLS) --wheels $(FUZZ_TOOLS)

clean:
	rm -rf build
