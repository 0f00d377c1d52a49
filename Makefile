# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo bench debug clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: build
	python3 tools/demo.py --plugin $(BUILD)/mpv-vantrel-plugin.so

bench: build
	VANTREL_BUILD_DIR=$(BUILD) ./bench/run_all.sh

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug
