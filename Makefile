# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench

.PHONY: run test build deps test-deps bench clean package

deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quorvantis-relay

run: build
	./$(RELEASE_DIR)/quorvantis-relay $(ARGS)

test: test-deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=ON -DQV_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	@if [ -f tests/browser/package.json ]; then cd tests/browser && npm install --no-audit --no-fund --silent; fi
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)

clean:
	rm -rf build

# ---------------------------------------------------------------------------
# Operations: the Debian package of the release build, checked by lintian.
# ---------------------------------------------------------------------------
package: build
	cd $(RELEASE_DIR) && cpack -G DEB
	lintian --fail-on error $(RELEASE_DIR)/quorvantis-relay_*.deb
	@ls -1 $(RELEASE_DIR)/quorvantis-relay_*.deb

# ---- Heavy runs: fuzzing, ThreadSanitizer, chaos and soak ---------------------
# None of these is part of `make test`; see the README's development section.
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(shell awk '/^[a-z]/ { print $$1 }' fuzz/targets.txt)
CHAOS_CUTS ?= 10000
SOAK_SECONDS ?= 3600
TSAN_REPORTS := $(CURDIR)/$(TSAN_DIR)/reports

.PHONY: fuzz fuzz-build test-tsan chaos soak bench-status

# Every fuzz target for FUZZ_SECONDS each, one after the other (clang, libFuzzer,
# ASan and UBSan). A crash stops with its input under build/fuzz/artifacts/.
fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@status=0; for t in $(FUZZ_TARGETS); do fuzz/run.sh $(FUZZ_DIR) $$t $(FUZZ_SECONDS) || status=1; done; exit $$status

# The relay and every test (unit, integration, the chaos test's CI size) built with
# ThreadSanitizer, then 30 s of the match load generator against the TSan relay.
# Any report of any process lands in build/tsan/reports/ and fails the target.
test-tsan: export TSAN_OPTIONS = halt_on_error=0 second_deadlock_stack=1 \
  suppressions=$(CURDIR)/tests/tsan/suppressions.txt log_path=$(TSAN_REPORTS)/tsan
test-tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=ON -DQV_BENCH=ON -DQV_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@status=0; (cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	bash tests/tsan/load_match.sh $(TSAN_DIR) 30 || status=1; \
	if ls $(TSAN_REPORTS)/tsan* >/dev/null 2>&1; then \
	  echo "ThreadSanitizer reports:"; ls $(TSAN_REPORTS); status=1; \
	else echo "ThreadSanitizer: no reports"; fi; \
	exit $$status

# The long chaos run: CHAOS_CUTS connection cuts during one reliable match.
chaos: build
	cd tests/integration && CHAOS_CUTS=$(CHAOS_CUTS) QV_RELAY_BINARY=$(CURDIR)/$(RELEASE_DIR)/quorvantis-relay \
	  nice -n 10 /usr/bin/python3 -m unittest -v test_chaos

# One hour of matches with churn against the release relay, sampling its memory
# and descriptors (SOAK_SECONDS shortens it).
soak: bench build
	nice -n 10 ./$(BENCH_DIR)/load_soak --relay $(RELEASE_DIR)/quorvantis-relay --seconds $(SOAK_SECONDS)

# The lobby at capacity with an evening's churn, once with browsers that negotiate
# compression and once without (STATUS_SECONDS of churn each).
STATUS_SECONDS ?= 20
bench-status: build
	QV_RELAY_BINARY=$(CURDIR)/$(RELEASE_DIR)/quorvantis-relay \
	  /usr/bin/python3 bench/load_status.py --seconds $(STATUS_SECONDS)
# ---- end of heavy runs ---------------------------------------------------------
