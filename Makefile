# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)

WIN_BUILD ?= build-windows

.PHONY: all deps configure build test demo bench debug clean windows test-windows

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	./tests/windows/run.sh $(WIN_BUILD) $(JOBS)

# The Windows DLL, cross-built with MinGW: $(WIN_BUILD)/mpv-vantrel-plugin_x86_64/
# holds the DLL and liblo's notice. VANTREL_LIBLO_TARBALL names another liblo
# source; WIN_CMAKE_ARGS=-Dliblo_DIR=... an installed MinGW liblo.
windows:
	@./scripts/install-deps.sh windows
	cmake -S . -B $(WIN_BUILD) --toolchain $(CURDIR)/cmake/toolchain-mingw64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=ON -DVANTREL_BENCH=OFF $(WIN_CMAKE_ARGS)
	cmake --build $(WIN_BUILD) -j$(JOBS)
	@echo "Windows plug-in in $(WIN_BUILD)/mpv-vantrel-plugin_x86_64/"

# The Windows tests alone, under Wine.
test-windows:
	./tests/windows/run.sh $(WIN_BUILD) $(JOBS)

demo: build
	python3 tools/demo.py --plugin $(BUILD)/mpv-vantrel-plugin.so

bench: build
	VANTREL_BUILD_DIR=$(BUILD) ./bench/run_all.sh

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug $(WIN_BUILD)
