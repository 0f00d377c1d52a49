# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
MACOS_BUILD ?= build-macos
MACOS_LIBRARY = $(abspath $(MACOS_BUILD))/mpv-vantrel-plugin_macOS_universal.so
# The fuzz targets: clang, in a build folder of their own. `make test` runs
# each for FUZZ_TEST_SECONDS; `make fuzz` for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 20

WIN_BUILD ?= build-windows

.PHONY: all deps configure build test demo bench debug clean macos fuzz fuzz-build fuzz-check \
	install install-built uninstall package windows test-windows test-sanitize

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
	./tests/windows/run.sh $(WIN_BUILD) $(JOBS)
	$(MAKE) fuzz-check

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

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
		-DCMAKE_CXX_COMPILER=clang++-14 -DVANTREL_FUZZ=ON -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

# The whole suite under ASan+UBSan and under TSan (build-asan, build-tsan).
test-sanitize: deps
	JOBS=$(JOBS) tests/sanitize.sh

fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-check: fuzz-build
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS)

demo: build
	python3 tools/demo.py --plugin $(BUILD)/mpv-vantrel-plugin.so

bench: build
	VANTREL_BUILD_DIR=$(BUILD) ./bench/run_all.sh

# The macOS universal plug-in, cross-built here (Zig and ld64.lld).
macos: deps
	JOBS=$(JOBS) ./scripts/build-macos.sh $(MACOS_BUILD)

# One user's install: the plug-in into mpv's scripts folder, the checker
# into PREFIX/bin, an example configuration unless one exists. Both
# variables are read by scripts/user-install.sh; give uninstall the same.
MPV_CONFIG_DIR ?= $(HOME)/.config/mpv
PREFIX ?= $(HOME)/.local
export MPV_CONFIG_DIR PREFIX

install: configure
	cmake --build $(BUILD) -j$(JOBS) --target installables
	@$(MAKE) --no-print-directory install-built

# Installs what is already built in $(BUILD), without configuring again.
install-built:
	@./scripts/user-install.sh install $(BUILD)

uninstall:
	@./scripts/user-install.sh uninstall

# The .deb and the .tar.gz, and the Windows .zip when the DLL is built.
WINDOWS_DIR ?= $(WIN_BUILD)
package: build
	cd $(BUILD) && cpack
	@./scripts/package-windows.sh $(BUILD) $(WINDOWS_DIR)

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug $(MACOS_BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
