# The two commands that matter: `make demo` and `make test`. Both install
# what is missing (apt-get), configure, build and run.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
# The fuzz targets: clang, in a build folder of their own. `make test` runs
# each for FUZZ_TEST_SECONDS; `make fuzz` for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 20

.PHONY: all deps configure build test demo bench debug clean fuzz fuzz-build fuzz-check \
	test-sanitize

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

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

# A Debug build of everything, tests included, in its own folder.
debug:
	$(MAKE) test BUILD=build-debug TYPE=Debug

clean:
	rm -rf $(BUILD) build-debug $(FUZZ_BUILD)
