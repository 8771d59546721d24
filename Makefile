# Front door: `make` builds into build/, `make test` runs the tests,
# `make test-farm` the README's farm jobs on a Slurm of its own, `make demo`
# runs the main job, SAN=1 uses build-san/ with ASan and UBSan, SIMD=0 builds
# only the portable pixel loops into build-portable/ (no benchmarks). Our own
# builds treat warnings as errors (KX_WERROR); a packager's plain cmake does not.
SAN ?=
SIMD ?= 1
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
ifeq ($(SAN),1)
BUILD_DIR := build-san
CMAKE_FLAGS := -DKX_SANITIZE=ON -DKX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
else
BUILD_DIR := build
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
CMAKE_FLAGS += -DKX_WERROR=ON
ifeq ($(SIMD),0)
BUILD_DIR := $(BUILD_DIR:build%=build-portable%)
CMAKE_FLAGS += -DKX_SIMD=OFF -DKX_BENCH=OFF
endif
BUILD ?= $(BUILD_DIR)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all configure test test-farm demo bench fuzz fuzz-run fuzz-long coverage install package clean format-check

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: $(BUILD)/CMakeCache.txt

$(BUILD)/CMakeCache.txt:
	sh tools/deps.sh
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# under the sanitizers, the note of what was skipped comes whatever the result
SAN_NOTE := make test SAN=1: the tests that run oiiotool, iinfo or python3 on the OpenImageIO plug-in \
  are skipped (programs built without the sanitizers cannot load a sanitized plug-in); make test runs them
test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)$(if $(filter 1,$(SAN)),; status=$$?; echo "$(SAN_NOTE)"; exit $$status)

# the README's render-farm jobs on a Slurm controller and node of the test's
# own (as root; skipped without slurm-wlm, munge and parallel, which
# `tools/deps.sh farm` installs)
test-farm: all
	bash tests/farm/run.sh $(BUILD)

demo: all
	BUILD=$(BUILD) sh tools/kximg/demo.sh

# the benchmarks' real photograph needs netpbm and mate-backgrounds, which
# only this target installs
bench: all
	sh tools/deps.sh bench
	sh bench/real_photo.sh $(BUILD)/bench/real.ppm
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# the libFuzzer programs, optimised, with ASan and UBSan
FUZZ_TARGETS := pxr_read_fuzz pxr_roundtrip_fuzz img_read_fuzz catalog_fuzz
fuzz:
	sh tools/deps.sh
	cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKX_FUZZ=ON -DKX_SANITIZE=ON -DKX_BENCH=OFF -DKX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	# only the fuzz targets and their replays: the rest of the tree is tested by `make test`
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS) $(FUZZ_TARGETS:=_replay)

# every target, sharing FUZZ_SECONDS (CI's short run)
fuzz-run: fuzz
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# hours: FUZZ_HOURS for each target, FUZZ_WORKERS workers each, all targets at once
FUZZ_HOURS ?= 1
FUZZ_WORKERS ?= 4
fuzz-long: fuzz
	sh fuzz/run.sh -p build-fuzz $$(($(FUZZ_HOURS) * 3600)) $(FUZZ_WORKERS)

# line and branch coverage of pxr/, host/ and tools/kximg/ from the tests and
# the fuzz corpora (the seeds, and what fuzz/run.sh grew in COVERAGE_CORPORA),
# with clang in build-cov/; the unreached lines in build-cov/coverage/unreached.txt
# (not part of CI)
COVERAGE_CORPORA ?= build-fuzz/fuzz
coverage:
	sh tools/deps.sh coverage
	JOBS=$(JOBS) sh tools/coverage.sh build-cov $(COVERAGE_CORPORA)

# every tracked C and C++ source as clang-format 14 leaves it
format-check:
	sh tools/check-format.sh

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# the Debian packages (cmake/package.cmake), from a tree of their own that
# is configured for /usr (the multiarch libdir) and leaves the tests out, in
# build-deb/: apt install ./build-deb/libkxtav1_*.deb ./build-deb/kximg_*.deb
# (kxtav-desktop and python3-kestrelix for eog, thumbnails and Pillow)
# (the tests make and check the packages of their own build tree)
DEB_BUILD ?= build-deb
package:
	sh tools/deps.sh
	cmake -S . -B $(DEB_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DBUILD_TESTING=OFF -DKX_WERROR=ON
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf build build-san build-portable build-portable-san build-fuzz build-deb build-cov
