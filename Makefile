# The two commands a developer needs: `make serve` and `make test`.
BUILD_TYPE ?= Release
# One build folder per build type, so a Debug build never reuses a Release one.
ifeq ($(BUILD_TYPE),Release)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(shell echo $(BUILD_TYPE) | tr A-Z a-z)
endif
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= build-fuzz
# Targets fuzzed at once; each uses about one core (the HTTP one a little more).
FUZZ_JOBS ?= 1
# The DuckDB release scripts/install-deps unpacks.
DUCKDB_VERSION := $(shell sed -n 's/^DUCKDB_VERSION="\(.*\)"$$/\1/p' scripts/install-deps)

.PHONY: deps configure build test check serve bench sanitize fuzz format clean

# The install step runs again only when its script changed or a run failed.
deps:
	@if [ ! -f .cache/deps.stamp ] || [ scripts/install-deps -nt .cache/deps.stamp ] \
	    || [ ! -f third_party/duckdb-$(DUCKDB_VERSION)/lib/libduckdb.so ] \
	    || [ ! -d build/mcp-sdk/node_modules/@modelcontextprotocol/sdk ]; then \
	  ./scripts/install-deps && mkdir -p .cache && touch .cache/deps.stamp; \
	fi

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The tree's own rules: layering of the include graph and the format.
check:
	@./scripts/check-includes
	@./scripts/check-format

test: build check
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

serve: build
	@$(BUILD_DIR)/bin/tarvo-engine serve

bench: build
	@for b in $(BUILD_DIR)/bin/bench_*; do echo "== $$b"; $$b; done

# The sanitizer and fuzz builds keep line tables only (-g1): enough for the
# file and line of every report, at about half the size of full debug
# information in each statically linked test and target (the engine's
# executable 1.2 GB against 2.4 GB; the sanitizer folder is near 40 GB).
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own and without the counting allocator (it hides new/delete
# mismatches from the sanitizer). Leaks that a third-party library makes on
# its own are listed, each with its reason, in cmake/lsan_suppressions.txt.
sanitize: deps
	@if [ ! -f $(SANITIZE_DIR)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_DIR) -G Ninja $(SANITIZER_FLAGS) -DTARVO_SANITIZE=ON -DTARVO_BUILD_BENCH=OFF; \
	fi
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan_suppressions.txt ctest --output-on-failure -j $(JOBS)

# Every fuzz target (fuzz/README.md) for FUZZ_SECONDS each, under ASan and
# UBSan with coverage tracing, in a build folder of its own. What crashes,
# hangs or blows the memory budget is saved under fuzz/<target>/regressions/,
# which `make test` replays.
fuzz: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_DIR) -G Ninja $(SANITIZER_FLAGS) -DTARVO_FUZZ=ON -DTARVO_BUILD_TESTS=OFF \
	    -DTARVO_BUILD_BENCH=OFF; \
	fi
	@cmake --build $(FUZZ_DIR) --target fuzz_targets -j $(JOBS)
	@FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/fuzz

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 -i

clean:
	@rm -rf build build-* .cache/deps.stamp
