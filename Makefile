# make run  — install what is missing, build, start the service on config/dev.yaml (storage in ./var)
# make test — install what is missing, build, run every test through CTest
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

# Debian 12 packages for the build, the tests and the test peers.
PACKAGES := g++ cmake ninja-build make pkg-config \
  libboost1.81-dev libboost-json1.81-dev libcli11-dev libyaml-cpp-dev libtomlplusplus-dev \
  libfmt-dev libre2-dev libtinyxml2-dev uuid-dev libsqlite3-dev sqlite3 \
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev curl

.PHONY: deps build run test clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update && apt-get install -y --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var
	TQ_PROCESSES_TO_RUN="$${TQ_PROCESSES_TO_RUN-}" $(BUILD)/ve-quarantine run --config config/dev.yaml

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
