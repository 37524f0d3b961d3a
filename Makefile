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
