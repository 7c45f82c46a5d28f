# make run  — install what is missing, build, start the service on config/dev.yaml (storage in ./var)
# make test — install what is missing, build, run every test through CTest
# make fuzz — build the libFuzzer targets with clang in build-fuzz and run the stream reader
#             fuzzer for FUZZ_TIME seconds (not part of make test)
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

# Debian 12 packages for the build, the tests and the test peers.
PACKAGES := g++ cmake ninja-build make pkg-config \
  libboost1.81-dev libboost-json1.81-dev libcli11-dev libyaml-cpp-dev libtomlplusplus-dev \
  libfmt-dev libre2-dev libtinyxml2-dev uuid-dev libsqlite3-dev sqlite3 \
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev curl \
  rspamd postfix libgnutls-dane0 libidn12 openssl
# Only for make fuzz.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
DEPS_PACKAGES ?= $(PACKAGES)

.PHONY: deps build run test bench fuzz clean

deps:
	@missing=""; for p in $(DEPS_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections; \
	  apt-get update && apt-get install -y --no-install-recommends $$missing; \
	fi
	@bash tests/peers/setup.sh $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var
	TQ_PROCESSES_TO_RUN="$${TQ_PROCESSES_TO_RUN-}" $(BUILD)/ve-quarantine run --config config/dev.yaml

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks land in $(BUILD)/bench; each prints its own figures.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench

fuzz: deps
	@$(MAKE) --no-print-directory deps DEPS_PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVQ_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus/stream_reader $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/stream_reader_fuzz -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus/stream_reader fuzz/corpus/stream_reader

clean:
	rm -rf $(BUILD)
