# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo bench debug clean install install-built uninstall package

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
WINDOWS_DIR ?= build-windows
package: build
	cd $(BUILD) && cpack
	@./scripts/package-windows.sh $(BUILD) $(WINDOWS_DIR)

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug
