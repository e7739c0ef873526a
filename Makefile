# make test: install what is missing, build, run every C++ and Python test.
# make demo: install, build the Python extension (only what the demo needs), run the quickstart example.
PYTHON ?= python3
BUILD_DIR ?= build/cpp
JOBS ?= $(shell nproc)

.PHONY: deps build cpp python test test-cpp test-python demo bench clean

deps:
	./scripts/install-deps.sh

cpp: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

python: deps
	$(PYTHON) -m pip install --no-build-isolation --no-deps -q .

build: cpp python

test-cpp: cpp
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-python: python
	$(PYTHON) -m pytest -q tests/python

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-python

demo: python
	$(PYTHON) examples/quickstart.py

clean:
	rm -rf build
