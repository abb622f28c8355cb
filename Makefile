# The README's two commands: `make run` and `make test`. Both install what is missing first.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
# Each fuzz target runs this long in `make test`; `make fuzz` runs them longer.
FUZZ_TEST_SECONDS ?= 10

.PHONY: deps configure build run test test-asan bench fuzz fuzz-build lighthouse package clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) -DVANTO_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/app/vanto $(ARGS)

# The build, CTest, then every fuzz target briefly on its corpus; any of them failing fails the
# target, and the fuzz run happens even when a test failed, so that one CI run reports both.
# The clang-tidy gate starts before the build and the fuzz targets build beside the tests, both
# at a low priority (scripts/run-tests).
# The front end's modules install beside the configures and the gate's first build, which do not
# read them (scripts/run-tests waits for them before the build).
test:
	@bash scripts/install-deps --system
	@cmake --preset $(PRESET) -DVANTO_WERROR=$(WERROR) >/dev/null
	@bash scripts/run-tests $(BUILD_DIR) $(JOBS) $(FUZZ_TEST_SECONDS) $(WERROR)

# The unit and integration tests built with AddressSanitizer and UBSan in build/asan.
test-asan: deps
	@cmake --preset asan -DVANTO_WERROR=$(WERROR) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && ctest -L 'unit|integration' --output-on-failure -j $(JOBS) --timeout 900

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	@bash scripts/run-bench build/release

bench-%:
	@$(MAKE) --no-print-directory PRESET=release build
	@bash scripts/run-bench build/release $*

# Lighthouse over the application pages of the release build; not part of `make test`.
lighthouse:
	@$(MAKE) --no-print-directory PRESET=release build
	@node scripts/run-lighthouse.mjs build/release

# The libFuzzer targets (clang 16) and the libraries they link, not the program.
fuzz-build: deps
	@cmake --preset fuzz -DVANTO_WERROR=$(WERROR) >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@bash scripts/run-fuzz build/fuzz

# A .deb of the release build, made by CPack: build/release/vanto-desktop_<version>_<arch>.deb.
package:
	@$(MAKE) --no-print-directory PRESET=release build
	@cd build/release && cpack

clean:
	@rm -rf build
