# The README's two commands: `make run` and `make test`. Both install what is missing first.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps configure build run test bench fuzz lighthouse clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) -DVANTO_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/app/vanto $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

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

fuzz:
	@$(MAKE) --no-print-directory PRESET=fuzz build
	@bash scripts/run-fuzz build/fuzz

clean:
	@rm -rf build
