# make test  : install packages, configure, build with sanitizers, run every test
# make bench : optimised build, run the benchmarks
# make fuzz  : libFuzzer targets with clang-19 (FUZZ_SECONDS per target, default 60)
# make run   : the main program
# Warnings stop `make test` (and CI) but not `make run` or `make bench`; QUOR_WERROR=ON or
# OFF on the command line decides for these three.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: test deps build-test bench fuzz run clean

deps:
	scripts/deps

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DQUOR_WERROR=$(or $(QUOR_WERROR),ON)
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

bench:
	scripts/deps bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=ON -DQUOR_WERROR=$(or $(QUOR_WERROR),OFF)
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

fuzz:
	scripts/deps fuzz
	CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/*_fuzz; do \
	  n=$$(basename $$f _fuzz); mkdir -p fuzz/work/$$n fuzz/artifacts; \
	  echo "== $$n"; ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer \
	    $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=fuzz/artifacts/$$n- fuzz/work/$$n fuzz/corpus/$$n || exit 1; \
	done

run:
	scripts/deps run
	cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_NO_TESTS=ON -DQUOR_WERROR=$(or $(QUOR_WERROR),OFF)
	cmake --build build/run -j $(JOBS) --target quor-desktop
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it on a virtual one (packages xvfb, xauth, dbus) with: xvfb-run -a dbus-run-session -- build/run/app/quor-desktop"; \
	  exit 1; fi
	build/run/app/quor-desktop

clean:
	rm -rf build
