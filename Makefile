# make build — install what the build needs, build the service and the test suite in build
# make run  — install what the build needs, build the service binary alone, start it on
#             config/dev.yaml (storage in ./var)
# make test — install what the build and the tests need, build, run every test through CTest
# make test-asan — the whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer in build-asan
# make test-tsan — the whole suite built with ThreadSanitizer in build-tsan
# make fuzz — build the libFuzzer targets with clang in build-fuzz and run each of them for
#             FUZZ_TIME seconds (not part of make test)
# No target installs a mail server: the tests run theirs from unpacked packages under
# $(BUILD)/peers (tests/peers/setup.sh), since installing one would replace the host's own.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
# Compiler warnings fail every build that make configures (WERROR=OFF lets them pass). Every
# target configures its tree each time it runs (a no-op when nothing changed), so a changed
# switch takes effect in a tree configured before, and in one configured by hand.
WERROR ?= ON
# $(call configure,<tree>,<more cmake options>)
configure = cmake -S . -B $(1) -G Ninja -DVQ_WERROR=$(WERROR) $(2)

# Debian 12 packages for the build (the service and the test suite) and for the service itself.
PACKAGES := g++ cmake ninja-build make pkg-config \
  libboost1.81-dev libboost-json1.81-dev libcli11-dev libyaml-cpp-dev libtomlplusplus-dev \
  libfmt-dev libre2-dev libtinyxml2-dev uuid-dev libsqlite3-dev \
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev curl
# What only the tests need beside those: the rspamd peer (no mail server, and it conflicts with
# none), the tools the tests call, and the libraries of the unpacked Exim and Postfix.
TEST_PACKAGES := rspamd sqlite3 openssl libgnutls-dane0 libidn12 libdb5.3 libicu72 libnsl2 libsasl2-2 libssl3
# Only for make fuzz.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
DEPS_PACKAGES ?= $(PACKAGES)

.PHONY: deps test-deps build run test test-asan test-tsan bench fuzz clean

deps:
	@missing=""; for p in $(DEPS_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update && apt-get install -y --no-install-recommends $$missing; \
	fi

test-deps: deps
	@$(MAKE) --no-print-directory deps DEPS_PACKAGES="$(TEST_PACKAGES)"

build: deps
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS) --target ve-quarantine
	mkdir -p var
	TQ_PROCESSES_TO_RUN="$${TQ_PROCESSES_TO_RUN-}" $(BUILD)/ve-quarantine run --config config/dev.yaml

test: test-deps
	@bash tests/peers/setup.sh $(BUILD)
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks land in $(BUILD)/bench; each prints its own figures.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench

# The sanitizer suites: each its own tree, the whole suite through CTest. Every process that a
# test starts (the service binary among them) is built the same way and writes its reports to
# $(tree)/sanitizer-reports, so a report from a child process fails the run even when its test
# only looked at the child's output; tests/sanitizers/run.sh says how.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

test-asan: test-deps
	@bash tests/peers/setup.sh $(ASAN_BUILD)
	$(call configure,$(ASAN_BUILD),-DVQ_ASAN=ON $(SAN_FLAGS))
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	bash tests/sanitizers/run.sh asan $(ASAN_BUILD) $(JOBS)

test-tsan: test-deps
	@bash tests/peers/setup.sh $(TSAN_BUILD)
	$(call configure,$(TSAN_BUILD),-DVQ_TSAN=ON $(SAN_FLAGS))
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	bash tests/sanitizers/run.sh tsan $(TSAN_BUILD) $(JOBS)

# Every target runs FUZZ_TIME seconds on its seed corpus (fuzz/corpus/<target>, read only) and
# a working corpus in $(FUZZ_BUILD)/corpus/<target>; a finding lands in $(FUZZ_BUILD)/artifacts
# and fails the run. FUZZ_TARGETS picks some of them; FUZZ_JOBS runs that many at once.
FUZZ_TARGETS ?=
FUZZ_JOBS ?= 1
fuzz: deps
	@$(MAKE) --no-print-directory deps DEPS_PACKAGES="$(FUZZ_PACKAGES)"
	$(call configure,$(FUZZ_BUILD),-DVQ_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)
