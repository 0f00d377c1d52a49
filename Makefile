# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
MACOS_BUILD ?= build-macos
MACOS_LIBRARY = $(abspath $(MACOS_BUILD))/mpv-vantrel-plugin_macOS_universal.so

.PHONY: all deps configure build test demo bench debug clean macos

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON \
		-DVANTREL_MACOS_LIBRARY=$(MACOS_LIBRARY)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The tests inspect the macOS library too, so it is built first.
test: build macos
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: build
	python3 tools/demo.py --plugin $(BUILD)/mpv-vantrel-plugin.so

bench: build
	VANTREL_BUILD_DIR=$(BUILD) ./bench/run_all.sh

# The macOS universal plug-in, cross-built here (Zig and ld64.lld).
macos: deps
	JOBS=$(JOBS) ./scripts/build-macos.sh $(MACOS_BUILD)

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug $(MACOS_BUILD)
